#include "Authcation/FirebaseAuthClient.h"

#include "StubServer.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>

// What the Firebase Auth emulator cannot show: the address choice, the
// reading of lookup answers and faults of the service, from a stand-in.
namespace {

TEST(FirebaseAuthClientAddresses, FollowTheEmulatorSetting)
{
    EnvGuard env;
    env.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099");
    EXPECT_EQ(FirebaseAuthClient::identity_toolkit_base_url(), "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1");
    EXPECT_EQ(FirebaseAuthClient::secure_token_base_url(), "http://127.0.0.1:9099/securetoken.googleapis.com/v1");
    env.unset("FIREBASE_AUTH_EMULATOR_HOST");
    EXPECT_EQ(FirebaseAuthClient::identity_toolkit_base_url(), "https://identitytoolkit.googleapis.com/v1");
    EXPECT_EQ(FirebaseAuthClient::secure_token_base_url(), "https://securetoken.googleapis.com/v1");
}

TEST(EmailVerified, ReadsOnlyTheFirstUsersBooleanFlag)
{
    struct Case {
        const char* body;
        bool verified;
    };
    const Case cases[] = {
        {R"({"users":[{"emailVerified":true}]})", true},
        {R"({"users":[{"emailVerified":false}]})", false},
        {R"({"users":[{}]})", false},
        {R"({"users":[]})", false},
        {R"({"users":[{"emailVerified":"true"}]})", false},
        {R"({"users":{"emailVerified":true}})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AuthResult lookup;
        lookup.status = 200;
        lookup.body = nlohmann::json::parse(c.body);
        EXPECT_EQ(FirebaseAuthClient::email_verified(lookup), c.verified);
    }
}

// Faults the emulator cannot produce, from a stand-in in its place.
TEST(FirebaseAuthClientFaults, BadAnswersBecomeErrorsWithoutACrash)
{
    StubServer stub;
    EnvGuard env;
    env.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(stub.port()));
    FirebaseAuthClient client(FirebaseAuthClient::Config{{"apiKey", "fake-web-api-key"}});
    const std::string sign_in = "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword";
    struct Case {
        const char* name;
        StubAnswer answer;
        const char* error; // empty: any non-empty text
    };
    const Case cases[] = {
        {"server error page", StubAnswer::text("<html>down</html>", 503), "HTTP 503"},
        {"success that is not JSON", StubAnswer::text("nope", 200), ""},
        {"success that is a JSON array", StubAnswer::json("[1,2]", 200), ""},
        {"error without a message", StubAnswer::json(R"({"error":{"code":400}})", 400), "HTTP 400"},
        {"dropped connection", StubAnswer::dropped(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.script("POST", sign_in, c.answer);
        const AuthResult result = client.sign_in("a@example.com", "secret-pass");
        EXPECT_FALSE(result.ok());
        if (*c.error)
            EXPECT_EQ(result.error, c.error);
        else
            EXPECT_FALSE(result.error.empty());
    }
    // The key travels encoded in the query.
    FirebaseAuthClient odd_key(FirebaseAuthClient::Config{{"apiKey", "k&y=1"}});
    stub.script("POST", sign_in, StubAnswer::json(R"({"idToken":"t","localId":"u"})"));
    EXPECT_TRUE(odd_key.sign_in("a@example.com", "secret-pass").ok());
    EXPECT_EQ(stub.requests().back().query, "key=k%26y%3D1");

    stub.script("POST", "/securetoken.googleapis.com/v1/token", StubAnswer::json(R"({"user_id":"u"})"));
    EXPECT_FALSE(client.refresh("r").ok());
}

} // namespace
