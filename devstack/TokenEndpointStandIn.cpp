#include "TokenEndpointStandIn.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

using nlohmann::json;

namespace {

const char* const kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

double system_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// base64url without padding; false on a character outside the alphabet.
bool base64url_decode(const std::string& text, std::string& out)
{
    out.clear();
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '-')
            digit = 62;
        else if (c == '_')
            digit = 63;
        else
            return false;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return true;
}

bool verify_rs256(const std::string& signing_input, const std::string& signature, const std::string& public_pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())),
                                                  &BIO_free);
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

StubAnswer invalid_grant(const std::string& description)
{
    return StubAnswer::json(json{{"error", "invalid_grant"}, {"error_description", description}}.dump(), 400);
}

} // namespace

TokenEndpointStandIn::TokenEndpointStandIn(std::string public_key_pem, std::string client_email, int port)
    : public_key_pem_(std::move(public_key_pem)), client_email_(std::move(client_email)), clock_(system_now),
      required_scopes_{"https://www.googleapis.com/auth/firebase.database",
                       "https://www.googleapis.com/auth/userinfo.email"},
      server_(port)
{
    server_.route("POST", "/token", [this](const RecordedRequest& request) { return handle(request); });
}

void TokenEndpointStandIn::set_clock(Clock clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(system_now);
}

void TokenEndpointStandIn::set_expires_in(long seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expires_in_ = seconds;
}

void TokenEndpointStandIn::set_required_scopes(std::set<std::string> scopes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    required_scopes_ = std::move(scopes);
}

bool TokenEndpointStandIn::is_valid(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = issued_.find(token);
    return it != issued_.end() && clock_() < it->second;
}

void TokenEndpointStandIn::revoke_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.clear();
}

int TokenEndpointStandIn::grants_issued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return grants_;
}

std::set<std::string> TokenEndpointStandIn::assertions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return assertions_;
}

// Called with mutex_ held. Empty when the assertion is acceptable.
std::string TokenEndpointStandIn::check_assertion(const std::string& assertion, double now) const
{
    const auto first = assertion.find('.');
    const auto second = first == std::string::npos ? std::string::npos : assertion.find('.', first + 1);
    if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos)
        return "Invalid JWT: not a compact JWS";
    std::string header_text, claims_text, signature;
    if (!base64url_decode(assertion.substr(0, first), header_text) ||
        !base64url_decode(assertion.substr(first + 1, second - first - 1), claims_text) ||
        !base64url_decode(assertion.substr(second + 1), signature))
        return "Invalid JWT: bad base64url";
    const json header = json::parse(header_text, nullptr, false);
    const json claims = json::parse(claims_text, nullptr, false);
    if (!header.is_object() || !claims.is_object())
        return "Invalid JWT: header or claims are not JSON objects";
    if (header.value("alg", "") != "RS256")
        return "Invalid JWT: alg must be RS256";
    if (!verify_rs256(assertion.substr(0, second), signature, public_key_pem_))
        return "Invalid JWT Signature.";
    if (claims.value("iss", "") != client_email_)
        return "Invalid JWT: iss";
    if (claims.value("aud", "") != token_uri())
        return "Invalid JWT: aud";
    std::set<std::string> scopes;
    std::istringstream scope_text(claims.value("scope", ""));
    for (std::string scope; scope_text >> scope;)
        scopes.insert(scope);
    for (const auto& required : required_scopes_)
        if (!scopes.count(required))
            return "Invalid JWT: scope lacks " + required;
    const auto iat = claims.find("iat");
    const auto exp = claims.find("exp");
    if (iat == claims.end() || exp == claims.end() || !iat->is_number_integer() || !exp->is_number_integer())
        return "Invalid JWT: iat and exp must be whole numbers";
    const long long issued = iat->get<long long>();
    const long long expiry = exp->get<long long>();
    if (expiry <= issued || expiry - issued > 3600)
        return "Invalid JWT: exp must be within an hour of iat";
    if (static_cast<double>(issued) > now + 60.0)
        return "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat and exp values";
    if (static_cast<double>(expiry) <= now)
        return "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat and exp values";
    return {};
}

StubAnswer TokenEndpointStandIn::handle(const RecordedRequest& request)
{
    if (request.header("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos)
        return StubAnswer::json(json{{"error", "invalid_request"}, {"error_description", "form body expected"}}.dump(), 400);
    if (request.param("grant_type") != kJwtBearerGrant)
        return StubAnswer::json(json{{"error", "unsupported_grant_type"}, {"error_description", "Invalid grant_type"}}.dump(), 400);
    const std::string assertion = request.param("assertion");

    std::lock_guard<std::mutex> lock(mutex_);
    // Bounded: anyone on the machine can send assertions.
    if (assertions_.size() < kAssertionsKept)
        assertions_.insert(assertion);
    const double now = clock_();
    const std::string problem = check_assertion(assertion, now);
    if (!problem.empty())
        return invalid_grant(problem);
    ++grants_;
    for (auto it = issued_.begin(); it != issued_.end();)
        it = it->second <= now ? issued_.erase(it) : std::next(it);
    const std::string token = "ya29.stand-in-" + std::to_string(grants_);
    issued_[token] = now + static_cast<double>(expires_in_);
    return StubAnswer::json(
        json{{"access_token", token}, {"expires_in", expires_in_}, {"token_type", "Bearer"}}.dump());
}
