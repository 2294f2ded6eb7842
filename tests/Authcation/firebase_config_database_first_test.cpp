/*
 * Creates the database client first, then runs the service start-up and checks that it reports the
 * client as already initialised and leaves it in place.
 */
#include "Authcation/firebase_config.h"

#include "Authcation/DatabaseTestRig.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

// The database client made before the service start-up (as the Apple Music
// module may do) is the one the start-up keeps.
namespace {

TEST(ServiceStartUpAfterDatabase, KeepsTheExistingDatabaseClient)
{
    EnvGuard env;
    DatabaseTestRig rig;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    // The account path and the database URL both lead away from the rig. A start-up that built its
    // own client would fail or end up with the other URL, and the final comparison would catch it.
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/nonexistent/service-account.json");
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
    env.set("FIREBASE_DATABASE_URL", "https://elsewhere.firebaseio.com");

    bool created = false;
    ASSERT_TRUE(firebase_config::initialize_database(rig.service_account_path, rig.database.base_url(), &created));
    EXPECT_TRUE(created);

    LogCapture log;
    firebase_config::start_services();
    const auto lines = log.stdout_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Firebase Admin SDK already initialized."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Firebase Realtime Database reference set."), lines.end());
    ASSERT_TRUE(firebase_config::db());
    EXPECT_EQ(firebase_config::db()->database_url(), rig.database.base_url());
}

} // namespace
