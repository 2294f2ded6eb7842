#include "Authcation/DatabaseTestRig.h"
#include "Authcation/FirebaseAuthClient.h"
#include "Authcation/firebase_config.h"

#include "Core/Log.h"
#include "support/AuthEmulator.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

// Runs the service clients' flows, good and bad, with recognisable fake
// secrets and prints every error text the way the callers do; no secret may
// reach any channel.
namespace {

::testing::Environment* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

const char* const kApiKey = "AIzaFAKE-api-key-7f3c9e";
const char* const kPassword = "Pa55word-fake-31415";
const char* const kWrongPassword = "Wr0ng-fake-27182";

// The lines of the PEM body: any of them in a log would leak the key.
std::vector<std::string> key_lines(const std::string& pem)
{
    std::vector<std::string> lines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.find("-----") == std::string::npos && line.size() > 16)
            lines.push_back(line);
    return lines;
}

void report(const std::string& what, const std::string& error) { Log::print(what + ": " + error); }

TEST(ServiceClientSecrets, NoKeyTokenOrPasswordReachesAnyChannel)
{
    EnvGuard env;
    DatabaseTestRig rig;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env.set("FIREBASE_API_KEY", kApiKey);
    env.set("FIREBASE_DATABASE_URL", rig.database.base_url());
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", rig.service_account_path);
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");

    LogCapture log;
    firebase_config::start_services();
    const auto auth = firebase_config::firebase();
    const auto db = firebase_config::db();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(db);

    std::vector<std::string> secrets = {kApiKey, kPassword, kWrongPassword};
    const std::string email = AuthEmulator::unique_email("secret");
    const AuthResult created = auth->sign_up(email, kPassword);
    ASSERT_TRUE(created.ok()) << created.error;
    secrets.push_back(created.text("idToken"));
    secrets.push_back(created.text("refreshToken"));
    const AuthResult refreshed = auth->refresh(created.text("refreshToken"));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error;
    secrets.push_back(refreshed.text("idToken"));
    secrets.push_back(refreshed.text("refreshToken"));

    report("sign in", auth->sign_in(email, kWrongPassword).error);
    report("sign up", auth->sign_up(email, kPassword).error);
    report("lookup", auth->get_account_info(created.text("idToken") + "x").error);
    report("refresh", auth->refresh(created.text("refreshToken") + "x").error);
    report("reset", auth->send_password_reset_email(AuthEmulator::unique_email("nobody")).error);
    report("verify", auth->send_email_verification(created.text("idToken")).error);
    {
        EnvGuard unreachable;
        unreachable.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:1");
        report("sign in, unreachable", auth->sign_in(email, kPassword).error);
        report("refresh, unreachable", auth->refresh(created.text("refreshToken")).error);
    }

    ASSERT_TRUE(db->set("users/u1", {{"email", email}}).ok());
    secrets.push_back("ya29.stand-in-1");
    rig.tokens.revoke_all();
    report("read after revocation", db->get("users/u1").error);
    rig.database.set_token_validator([](const std::string&) { return false; });
    report("refused read", db->get("users/u1").error);
    secrets.push_back("ya29.stand-in-2");
    secrets.push_back("ya29.stand-in-3");
    {
        const Jwt::KeyPair other = Jwt::generate_rsa();
        auto credentials = rig.credentials(rig.service_account_json(DatabaseTestRig::kClientEmail, other.private_pem));
        RealtimeDatabase intruder(credentials, rig.database.base_url());
        report("grant with another key", intruder.get("users").error);
        for (const std::string& line : key_lines(other.private_pem))
            secrets.push_back(line);
    }
    for (const std::string& assertion : rig.tokens.assertions())
        secrets.push_back(assertion);
    for (const std::string& line : key_lines(test_rsa_key().private_pem))
        secrets.push_back(line);

    // The flows ran and were reported.
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "sign in: INVALID_PASSWORD"));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "refused read: Permission denied"));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "grant with another key: "));
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_FALSE(log.contains(secret)) << "leaked: " << secret.substr(0, 12) << "...";
    }
}

} // namespace
