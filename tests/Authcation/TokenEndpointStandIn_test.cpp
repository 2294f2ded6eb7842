/*
 * Posts signed JWT grants over HTTP to TokenEndpointStandIn and checks which of them earn a token.
 * good_claims() builds an acceptable claim set, sign() turns claims into an assertion and post()
 * sends it as a form, so a faulty case can spoil one stage and leave the others good. The
 * fixture's now value feeds both the claims and the endpoint's clock, so a test moves time without
 * waiting.
 */
#include "TokenEndpointStandIn.h"

#include "Core/HttpClient.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// The token endpoint stand-in must refuse every grant the real endpoint
// refuses, or the grant tests could pass against a faulty client.
namespace {

const char* const kEmail = "admin@demo-lumetto.iam.gserviceaccount.com";
const char* const kScopes =
    "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email";

class TokenEndpointStandInTest : public ::testing::Test {
protected:
    TokenEndpointStandInTest() : endpoint(keys().public_pem, kEmail)
    {
        // The lambda reads now whenever it is called, so a later change to now moves the
        // endpoint's time too.
        endpoint.set_clock([this] { return now; });
    }

    // The function-local static generates the RSA pair once, on first use, and later calls share
    // it. Being a static member also lets it serve in the default argument of sign().
    static const Jwt::KeyPair& keys()
    {
        static const Jwt::KeyPair pair = Jwt::generate_rsa();
        return pair;
    }

    // The lifetime is exactly 3600 seconds, which is accepted; the faulty case with 3601 marks the
    // other side of the limit.
    json good_claims() const
    {
        return {{"iss", kEmail}, {"scope", kScopes}, {"aud", endpoint.token_uri()},
                {"iat", static_cast<long long>(now)}, {"exp", static_cast<long long>(now) + 3600}};
    }

    HttpResponse post(const std::string& assertion, const std::string& grant_type =
                                                        "urn:ietf:params:oauth:grant-type:jwt-bearer")
    {
        HttpRequest request;
        request.method = "POST";
        request.url = endpoint.token_uri();
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = HttpClient::form_encode({{"grant_type", grant_type}, {"assertion", assertion}});
        return HttpClient::send(request);
    }

    std::string sign(const json& claims, const json& header = {{"alg", "RS256"}, {"typ", "JWT"}},
                     const std::string& key = keys().private_pem)
    {
        return Jwt::sign_rs256(header.dump(), claims.dump(), key).token;
    }

    // Declared before endpoint, so it is destroyed after the endpoint whose clock reads it.
    double now = 1'800'000'000.0;
    TokenEndpointStandIn endpoint;
};

TEST_F(TokenEndpointStandInTest, GoodGrantGetsATokenThatLapses)
{
    endpoint.set_expires_in(100);
    const HttpResponse answer = post(sign(good_claims()));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    const std::string token = body["access_token"];
    EXPECT_EQ(body["expires_in"], 100);
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_TRUE(endpoint.is_valid(token));
    // The token was granted for 100 seconds, so 101 seconds later it is past its end.
    now += 101;
    EXPECT_FALSE(endpoint.is_valid(token));
}

TEST_F(TokenEndpointStandInTest, RefusesEveryFaultyGrant)
{
    const Jwt::KeyPair other = Jwt::generate_rsa();
    struct Case {
        const char* name;
        std::string assertion;
    };
    // A null value removes the claim instead of sending a JSON null, which is how the "no iat" row
    // is made.
    auto with = [this](const char* key, json value) {
        json claims = good_claims();
        if (value.is_null())
            claims.erase(key);
        else
            claims[key] = std::move(value);
        return sign(claims);
    };
    const long long iat = static_cast<long long>(now);
    std::string unsigned_token = sign(good_claims());
    // Keeps everything up to and including the last dot: "h.p.s" becomes "h.p.", still three parts
    // but with an empty signature.
    unsigned_token = unsigned_token.substr(0, unsigned_token.rfind('.') + 1);
    // The expired and future rows shift iat and exp together, from -4000 to -400 and from +600 to
    // +4200. Both lifetimes stay at 3600 seconds, so only the position in time can cause the
    // refusal.
    const Case cases[] = {
        {"another key", sign(good_claims(), {{"alg", "RS256"}}, other.private_pem)},
        {"signature stripped", unsigned_token},
        {"alg HS256 header", sign(good_claims(), {{"alg", "HS256"}})},
        {"wrong issuer", with("iss", "someone@else.com")},
        {"wrong audience", with("aud", "https://oauth2.googleapis.com/token")},
        {"missing scope", with("scope", "https://www.googleapis.com/auth/firebase.database")},
        {"no iat", with("iat", nullptr)},
        {"lifetime over an hour", with("exp", iat + 3601)},
        {"already expired", [&] { json c = good_claims(); c["iat"] = iat - 4000; c["exp"] = iat - 400; return sign(c); }()},
        {"issued in the future", [&] { json c = good_claims(); c["iat"] = iat + 600; c["exp"] = iat + 4200; return sign(c); }()},
        {"not a JWT", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse answer = post(c.assertion);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false).value("error", ""), "invalid_grant");
    }
    // The assertion is good here, so the refusal comes from the grant type alone.
    EXPECT_EQ(post(sign(good_claims()), "client_credentials").status, 400);
    EXPECT_EQ(endpoint.grants_issued(), 0);
}

} // namespace
