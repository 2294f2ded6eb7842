#pragma once

// The account services as the account windows meet them in tests: the real
// Firebase Auth emulator (one per test program, see AuthEmulatorEnvironment),
// the Realtime Database stand-in in emulator mode and the backend stand-in,
// installed as the process-wide clients. Every rig starts with an empty
// database; the emulator is shared by the test programs of a build folder, so
// tests make their addresses with `email`.

#include "Authcation/FirebaseAuthClient.h"
#include "Authcation/RealtimeDatabase.h"
#include "Authcation/firebase_config.h"
#include "BackendStandIn.h"
#include "DatabaseStandIn.h"
#include "support/AuthEmulator.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

struct AccountsRig {
    static constexpr const char* kApiKey = "AIzaTEST-web-api-key-3f9c";
    static constexpr const char* kNamespace = "lumetto-test";
    static constexpr const char* kKeySlot = "STABLE_DIFF_KEY_A";

    AccountsRig() : database(DatabaseStandIn::Mode::Emulator, kNamespace)
    {
        env.set("FIREBASE_DATABASE_EMULATOR_HOST", database.host());
        env.set("SERVER_ASSIGNMENT_URL", backend.base_url());
        env.set("FIREBASE_API_KEY", kApiKey);
        env.set(kKeySlot, "image-service-key-for-tests");
        env.set("LUMETTO_SUPPORT_EMAIL", "help@lumetto.test");
        env.set("LUMETTO_DOWNLOAD_URL", "https://lumetto.test/download");
        env.set("LUMETTO_TERMS_PATH", "/opt/lumetto/Terms and Conditions of Use.pdf");
        env.set("LUMETTO_PRIVACY_PATH", "/opt/lumetto/Privacy Policy.pdf");
        database.add_index("users", "email");
        database.add_index("users", "user_id");
        auth = std::make_shared<FirebaseAuthClient>(FirebaseAuthClient::Config{{"apiKey", kApiKey}});
        db = std::make_shared<RealtimeDatabase>(nullptr, std::string("https://") + kNamespace + ".firebaseio.com");
        firebase_config::replace_instances_for_testing(auth, db);
    }

    ~AccountsRig() { firebase_config::replace_instances_for_testing(nullptr, nullptr); }

    // An address no other test uses.
    static std::string email(const std::string& name) { return AuthEmulator::unique_email(name); }

    // Creates an account in the emulator; its sign-up answer.
    AuthResult sign_up(const std::string& email, const std::string& password) const
    {
        AuthResult answer = auth->sign_up(email, password);
        EXPECT_TRUE(answer.ok()) << answer.error;
        return answer;
    }

    // Follows the verification link for the newest VERIFY_EMAIL code of `email`.
    bool verify_pending(const std::string& email) const
    {
        const std::string code = AuthEmulatorEnvironment::emulator().oob_code(email, "VERIFY_EMAIL");
        return !code.empty() && AuthEmulatorEnvironment::emulator().apply_oob_code(code);
    }

    // An account with its address verified (or not) and `record` under users/<uid>
    // (no record when null). Returns the uid.
    std::string make_user(const std::string& email, const std::string& password, bool verified,
                          const nlohmann::json& record) const
    {
        const AuthResult created = sign_up(email, password);
        const std::string uid = created.text("localId");
        if (verified) {
            EXPECT_TRUE(auth->send_email_verification(created.text("idToken")).ok());
            EXPECT_TRUE(verify_pending(email));
        }
        if (!record.is_null()) {
            EXPECT_TRUE(db->set("users/" + uid, record).ok());
        }
        return uid;
    }

    nlohmann::json record(const std::string& uid) const { return database.value_at("users/" + uid); }

    EnvGuard env;
    DatabaseStandIn database;
    BackendStandIn backend;
    std::shared_ptr<FirebaseAuthClient> auth;
    std::shared_ptr<RealtimeDatabase> db;
};
