#include "Core/Settings.h"

#include "BuildSettings.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Settings, VariablesOverrideBuildDefaultsAndLoseTrailingSlashes)
{
    struct Case {
        const char* variable;
        std::string (*read)();
        std::string build_default;
    };
    const Case cases[] = {
        {"STABLE_DIFF_BASE_URL", Settings::text2img_base_url, LUMETTO_DEFAULT_TEXT2IMG_URL},
        {"OPENAI_BASE_URL", Settings::openai_base_url, LUMETTO_DEFAULT_OPENAI_URL},
        {"SPOTIFY_ACCOUNTS_BASE_URL", Settings::spotify_accounts_base_url, LUMETTO_DEFAULT_SPOTIFY_ACCOUNTS_URL},
        {"SPOTIFY_API_BASE_URL", Settings::spotify_api_base_url, LUMETTO_DEFAULT_SPOTIFY_API_URL},
        {"LUMETTO_PRODUCT_SITE_URL", Settings::product_site_url, LUMETTO_DEFAULT_PRODUCT_SITE_URL},
    };
    for (const Case& c : cases) {
        EnvGuard env;
        env.unset(c.variable);
        EXPECT_EQ(c.read(), Settings::strip_trailing_slashes(c.build_default)) << c.variable;
        env.set(c.variable, "http://127.0.0.1:9/base//");
        EXPECT_EQ(c.read(), "http://127.0.0.1:9/base") << c.variable;
    }
}

TEST(Settings, ServerAssignmentFollowsTheBackendUnlessSet)
{
    EnvGuard env;
    env.unset("SERVER_ASSIGNMENT_URL");
    env.set("BACKEND_BASE_URL", "http://127.0.0.1:7/");
    EXPECT_EQ(Settings::server_assignment_url(), "http://127.0.0.1:7");
    env.set("SERVER_ASSIGNMENT_URL", "http://127.0.0.1:8");
    EXPECT_EQ(Settings::server_assignment_url(), "http://127.0.0.1:8");
}

TEST(Settings, DevelopmentBuildFindsResourcesInTheSourceTree)
{
    ASSERT_FALSE(Settings::packaged_build());
    EXPECT_EQ(Settings::resource_base(), LUMETTO_SOURCE_DIR);
    EnvGuard env;
    env.unset("LUMETTO_TERMS_PATH");
    EXPECT_EQ(Settings::terms_path(), std::string(LUMETTO_SOURCE_DIR) + "/Terms and Conditions of Use.pdf");
}

TEST(Settings, StateFolderFollowsTheXdgStateHome)
{
    EnvGuard env;
    env.set("HOME", "/home/listener");
    struct Case {
        const char* state_home; // null: unset
        const char* folder;
    };
    const Case cases[] = {
        {nullptr, "/home/listener/.local/state/Lumetto"},
        {"", "/home/listener/.local/state/Lumetto"},
        {"/state/listener", "/state/listener/Lumetto"},
        {" /state/listener/ ", "/state/listener/Lumetto"},
        {"relative/state", "/home/listener/.local/state/Lumetto"}, // not absolute: ignored
    };
    for (const Case& c : cases) {
        if (c.state_home)
            env.set("XDG_STATE_HOME", c.state_home);
        else
            env.unset("XDG_STATE_HOME");
        EXPECT_EQ(Settings::state_folder(), c.folder) << (c.state_home ? c.state_home : "unset");
    }
}

TEST(Settings, DevelopmentRunKeepsItsFilesInTheCurrentFolder)
{
    EnvGuard env;
    env.set("XDG_STATE_HOME", "/state/listener");
    ScopedWorkingDir cwd;
    EXPECT_EQ(std::filesystem::path(Settings::program_folder()), std::filesystem::canonical(cwd.path()));
}

TEST(Settings, LibraryFolderComesFromItsSettingElseTheDataHome)
{
    EnvGuard env;
    env.set("HOME", "/home/listener");
    env.unset("LUMETTO_LIBRARY_DIR");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(Settings::local_library_dir(), "/home/listener/.local/share/Lumetto/LocalLibrary");
    env.set("XDG_DATA_HOME", "/data/listener");
    EXPECT_EQ(Settings::local_library_dir(), "/data/listener/Lumetto/LocalLibrary");
    env.set("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
    EXPECT_EQ(Settings::local_library_dir(), "/home/listener/.local/share/Lumetto/LocalLibrary");
    env.set("LUMETTO_LIBRARY_DIR", " /srv/music/library ");
    EXPECT_EQ(Settings::local_library_dir(), "/srv/music/library");
    env.set("LUMETTO_LIBRARY_DIR", "");
    EXPECT_EQ(Settings::local_library_dir(), Settings::default_local_library_dir());
}

} // namespace
