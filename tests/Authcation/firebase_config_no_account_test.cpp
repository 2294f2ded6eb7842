#include "Authcation/firebase_config.h"

#include "Authcation/DatabaseTestRig.h"
#include "Core/Settings.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

// Start-up without a service-account file: the authentication client still
// starts, the database client does not, and a later initialisation (as the
// Apple Music module makes it) may still create it.
namespace {

TEST(ServiceStartUpWithoutServiceAccount, StartsAuthenticationOnlyAndLetsALaterCallerCreateTheDatabase)
{
    EnvGuard env;
    ScopedWorkingDir cwd; // the built-in default path is relative and does not exist here
    DatabaseTestRig rig;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
    env.set("FIREBASE_API_KEY", "fake-web-api-key");
    env.set("FIREBASE_DATABASE_URL", rig.database.base_url());

    LogCapture log;
    firebase_config::start_services();
    const auto lines = log.stdout_lines();
    const auto has_line_starting = [&lines](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has_line_starting("Error initializing Firebase Admin SDK: "));
    EXPECT_TRUE(has_line_starting("Error setting Firebase Realtime Database reference: "));
    EXPECT_FALSE(has_line_starting("Firebase Admin SDK initialized successfully."));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, Settings::default_service_account_path()));

    ASSERT_TRUE(firebase_config::firebase());
    EXPECT_EQ(firebase_config::db(), nullptr);

    // The default file appears; the next initialiser wins.
    cwd.dir().write(Settings::default_service_account_path(), read_file(rig.service_account_path));
    bool created = false;
    std::string error;
    EXPECT_TRUE(firebase_config::initialize_database(Settings::default_service_account_path(), rig.database.base_url(),
                                                     &created, &error))
        << error;
    EXPECT_TRUE(created);
    ASSERT_TRUE(firebase_config::db());
    EXPECT_TRUE(firebase_config::db()->get("users").ok());
}

} // namespace
