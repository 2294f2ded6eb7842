/*
 * Sets a full environment, runs the start-up once and checks its printed report, the two published
 * clients and a real write through the database client. It then starts up again and initialises
 * the database with other values, to show that the first clients stay.
 */
#include "Authcation/firebase_config.h"

#include "Authcation/DatabaseTestRig.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

// The start-up runs once per process, so this program checks one complete,
// successful start-up; the failure paths have programs of their own.
namespace {

// Drops whatever was printed before the report. If the heading is missing, find() returns end()
// and the result is empty, so the comparison fails plainly.
std::vector<std::string> from_config_line(const std::vector<std::string>& lines)
{
    const auto start = std::find(lines.begin(), lines.end(), "Firebase Config:");
    return {start, lines.end()};
}

TEST(ServiceStartUp, StartsBothClientsOnceWithTheReport)
{
    EnvGuard env;
    DatabaseTestRig rig;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env.set("FIREBASE_API_KEY", "fake-web-api-key");
    env.set("FIREBASE_AUTH_DOMAIN", "demo-lumetto.firebaseapp.com");
    env.set("FIREBASE_DATABASE_URL", rig.database.base_url());
    env.set("FIREBASE_PROJECT_ID", "demo-lumetto");
    // One setting is empty and the next is unset; the report must call both missing.
    env.set("FIREBASE_STORAGE_BUCKET", "");
    env.unset("FIREBASE_MESSAGING_SENDER_ID");
    env.set("FIREBASE_APP_ID", "1:1234:web:abcd");
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", rig.service_account_path);
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");

    LogCapture log;
    firebase_config::start_services();
    const std::vector<std::string> expected = {
        "Firebase Config:",
        "apiKey: Loaded",
        "authDomain: Loaded",
        "databaseURL: Loaded",
        "projectId: Loaded",
        "storageBucket: Missing or not loaded",
        "messagingSenderId: Missing or not loaded",
        "appId: Loaded",
        "Firebase authentication client initialized successfully.",
        "Firebase Admin SDK initialized successfully.",
        "Firebase Realtime Database reference set.",
    };
    // Comparing whole lists fixes the order of the lines and rules out extra ones after the
    // heading.
    EXPECT_EQ(from_config_line(log.stdout_lines()), expected);
    // The environment was loaded first: its report precedes the client lines.
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[ENV] FIREBASE_API_KEY = [LOADED]"));

    const auto auth = firebase_config::firebase();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->api_key(), "fake-web-api-key");
    EXPECT_EQ(auth->config().at("appId"), "1:1234:web:abcd");
    // The two missing settings still count: the configuration keeps all seven keys.
    EXPECT_EQ(auth->config().size(), 7u);
    const auto db = firebase_config::db();
    ASSERT_TRUE(db);

    // Later start-ups, and a later database initialisation, change nothing.
    log.clear();
    firebase_config::start_services();
    EXPECT_TRUE(log.stdout_lines().empty());
    // Starts as true, so the false expected below must have been written by the call. The call
    // itself succeeds despite the nonexistent path, because a client already exists.
    bool created = true;
    EXPECT_TRUE(firebase_config::initialize_database("/nonexistent.json", "https://other.firebaseio.com", &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(firebase_config::db(), db);
    EXPECT_EQ(firebase_config::firebase(), auth);

    // The published database client is authorised by the service account.
    ASSERT_TRUE(db->reference("users").child("u1").set({{"email", "a@x.com"}}).ok());
    EXPECT_EQ(rig.database.value_at("users/u1/email"), "a@x.com");
    // The write needed exactly one token grant, signed with the rig's service account.
    EXPECT_EQ(rig.tokens.grants_issued(), 1);
}

} // namespace
