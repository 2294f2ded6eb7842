#include "Core/env_loader.h"

#include "Core/Env.h"
#include "Core/RunLog.h"
#include "Core/Settings.h"

#include "BackendStandIn.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

const char* const kMergedKeys[] = {
    "FIREBASE_API_KEY",       "FIREBASE_PROJECT_ID", "FIREBASE_AUTH_DOMAIN", "FIREBASE_STORAGE_BUCKET",
    "FIREBASE_MESSAGING_SENDER_ID", "FIREBASE_APP_ID", "FIREBASE_DATABASE_URL", "SPOTIFY_CLIENT_ID",
    "SPOTIFY_REDIRECT_URL",   "BACKEND_BASE_URL",
};

const char* const kReportKeys[] = {
    "SPOTIFY_CLIENT_ID",      "SPOTIFY_CLIENT_SECRET",         "SPOTIFY_REDIRECT_URL",
    "CHAT_GPT_KEY",           "Gpt_ID",                        "STABLE_DIFF_KEY_A",
    "FIREBASE_API_KEY",       "FIREBASE_PROJECT_ID",           "FIREBASE_DATABASE_URL",
    "FIREBASE_AUTH_DOMAIN",   "FIREBASE_STORAGE_BUCKET",       "FIREBASE_MESSAGING_SENDER_ID",
    "FIREBASE_APP_ID",        "FIREBASE_SERVICE_ACCOUNT_PATH", "APPLE_TEAM_ID",
    "APPLE_KEY_ID",           "APPLE_MEDIA_ID",                "APPLE_PRIVATE_KEY_PATH",
};

// Every test starts from an environment without any configuration key and
// with the run log in a temporary folder.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* key : kMergedKeys)
            env.unset(key);
        for (const char* key : kReportKeys)
            env.unset(key);
        for (const char* key : {"FIREBASE_SERVICE_ACCOUNT_BUNDLED", "FIREBASE_SERVICE_ACCOUNT_ABS",
                                "APPLE_PRIVATE_KEY_BUNDLED"})
            env.unset(key);
        previous_log_ = RunLog::path();
        RunLog::set_path(logs.file("lumetto_run.log"));
    }
    void TearDown() override { RunLog::set_path(previous_log_); }

    std::string run_log() const { return read_file(logs.file("lumetto_run.log")); }

    EnvGuard env;
    TempDir logs;
    BackendStandIn backend;

private:
    std::string previous_log_;
};

TEST_F(ConfigTest, MergeWritesEveryKeyAndOverwritesTheProcessEnvironment)
{
    backend.set_client_config(R"({
        "firebase": {"apiKey": "api-from-backend", "projectId": "proj", "authDomain": "proj.example",
                     "storageBucket": "bucket", "messagingSenderId": 12345, "appId": "  app-1  ",
                     "databaseUrl": "https://proj.db.example"},
        "spotify": {"clientId": "spotify-client", "redirectUrl": "http://127.0.0.1:5000/callback"},
        "backendBaseUrl": "https://backend.example"})");
    env.set("FIREBASE_API_KEY", "from-process");
    env.set("BACKEND_BASE_URL", "  " + backend.base_url() + "//  ");

    const PublicConfig config = load_public_config();

    EXPECT_TRUE(config.failure.empty());
    EXPECT_EQ(config.values["firebase"]["projectId"], "proj");
    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "api-from-backend");
    EXPECT_EQ(Env::value("FIREBASE_PROJECT_ID"), "proj");
    EXPECT_EQ(Env::value("FIREBASE_AUTH_DOMAIN"), "proj.example");
    EXPECT_EQ(Env::value("FIREBASE_STORAGE_BUCKET"), "bucket");
    EXPECT_EQ(Env::value("FIREBASE_MESSAGING_SENDER_ID"), "12345");
    EXPECT_EQ(Env::value("FIREBASE_APP_ID"), "app-1");
    EXPECT_EQ(Env::value("FIREBASE_DATABASE_URL"), "https://proj.db.example");
    EXPECT_EQ(Env::value("SPOTIFY_CLIENT_ID"), "spotify-client");
    EXPECT_EQ(Env::value("SPOTIFY_REDIRECT_URL"), "http://127.0.0.1:5000/callback");
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), "https://backend.example");
    EXPECT_EQ(backend.server().count("GET", "/config/client"), 1u);
    EXPECT_NE(run_log().find("[config] merged from " + backend.base_url() + "/config/client"), std::string::npos);
}

// The database client sends the service account's access token to the
// database address: the public configuration may move it only over https.
// A plain http address, to this machine or anywhere, is left out, and the
// user's own setting stays.
TEST_F(ConfigTest, DatabaseAddressFromTheBackendMustUseHttps)
{
    struct Case {
        std::string sent;
        std::optional<std::string> written; // nothing: the user's setting stays
    };
    const Case cases[] = {
        {"http://127.0.0.1:8760", std::nullopt},
        {"HTTP://localhost:8710/", std::nullopt},
        {"http://[::1]:9000", std::nullopt},
        {"http://db.example", std::nullopt},
        {"ftp://db.example", std::nullopt},
        {"127.0.0.1:8760", std::nullopt},
        {"  https://proj.firebaseio.com  ", "https://proj.firebaseio.com"},
        {"HTTPS://proj.firebaseio.com", "HTTPS://proj.firebaseio.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        backend.set_client_config(
            nlohmann::json{{"firebase", {{"apiKey", "web-key"}, {"databaseUrl", c.sent}}}}.dump());
        env.set("BACKEND_BASE_URL", backend.base_url());
        env.set("FIREBASE_DATABASE_URL", "https://users-own.firebaseio.com");
        env.unset("FIREBASE_API_KEY");
        std::remove(logs.file("lumetto_run.log").c_str());

        const PublicConfig config = load_public_config();

        EXPECT_TRUE(config.failure.empty()) << config.failure;
        EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "web-key");
        EXPECT_EQ(Env::value("FIREBASE_DATABASE_URL"), c.written.value_or("https://users-own.firebaseio.com"));
        const bool refused = run_log().find("[config] ignored firebase.databaseUrl") != std::string::npos;
        EXPECT_EQ(refused, !c.written) << run_log();
    }
}

TEST_F(ConfigTest, BlankOrNullValuesLeaveVariablesAsTheyWere)
{
    backend.set_client_config(R"({"firebase": {"apiKey": "   ", "projectId": null, "appId": ""},
                                  "spotify": null})");
    env.set("FIREBASE_API_KEY", "kept");
    env.set("FIREBASE_PROJECT_ID", "kept too");
    env.set("BACKEND_BASE_URL", backend.base_url());

    load_public_config();

    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "kept");
    EXPECT_EQ(Env::value("FIREBASE_PROJECT_ID"), "kept too");
    EXPECT_FALSE(Env::is_set("FIREBASE_APP_ID"));
    // Without backendBaseUrl the address actually asked is written back.
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());
}

// Found by fuzzing: the environment cannot hold a NUL, so a value carrying
// one was cut there, and "  \u0000key" was written as the empty text, which
// then also kept the environment file from filling the gap.
TEST_F(ConfigTest, ValuesWithANulCharacterLeaveVariablesAsTheyWere)
{
    backend.set_client_config(R"({"firebase": {"apiKey": "  \u0000key  ", "projectId": "proj\u0000ect",
                                               "appId": "app-1"}})");
    env.set("FIREBASE_API_KEY", "kept");
    env.set("BACKEND_BASE_URL", backend.base_url());

    const PublicConfig config = load_public_config();

    EXPECT_TRUE(config.failure.empty());
    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "kept");
    EXPECT_FALSE(Env::is_set("FIREBASE_PROJECT_ID"));
    EXPECT_EQ(Env::value("FIREBASE_APP_ID"), "app-1");
}

TEST_F(ConfigTest, NullBodyCountsAsAnEmptyObject)
{
    backend.set_client_config("null");
    env.set("BACKEND_BASE_URL", backend.base_url() + "/");
    const PublicConfig config = load_public_config();
    EXPECT_TRUE(config.failure.empty());
    EXPECT_TRUE(config.values.is_object());
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());
}

TEST_F(ConfigTest, NonObjectMemberStopsTheMergeAndKeepsEarlierKeys)
{
    backend.set_client_config(R"({"firebase": {"apiKey": "written"}, "spotify": ["not", "an", "object"],
                                  "backendBaseUrl": "https://never.example"})");
    env.set("BACKEND_BASE_URL", backend.base_url());

    const PublicConfig config = load_public_config();

    EXPECT_FALSE(config.failure.empty());
    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "written");
    EXPECT_FALSE(Env::is_set("SPOTIFY_CLIENT_ID"));
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());

    backend.set_client_config(R"(["a body that is no object"])");
    const PublicConfig second = load_public_config();
    EXPECT_FALSE(second.failure.empty());
}

TEST_F(ConfigTest, FailedFetchLeavesTheEnvironmentAlone)
{
    struct Case {
        const char* name;
        StubAnswer answer;
    };
    const Case cases[] = {
        {"server error", StubAnswer::json(R"({"firebase":{"apiKey":"x"}})", 500)},
        {"client error with a JSON body", StubAnswer::json(R"({"firebase":{"apiKey":"x"}})", 404)},
        {"not JSON", StubAnswer::text("<html>maintenance</html>")},
        {"dropped", StubAnswer::dropped()},
    };
    env.set("BACKEND_BASE_URL", backend.base_url());
    for (const Case& c : cases) {
        backend.server().script("GET", "/config/client", c.answer);
        const PublicConfig config = load_public_config();
        EXPECT_TRUE(config.values.empty()) << c.name;
        EXPECT_FALSE(Env::is_set("FIREBASE_API_KEY")) << c.name;
        EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url()) << c.name;
    }
    EXPECT_NE(run_log().find("[config] fetch skipped/failed: HTTP 500"), std::string::npos);
    EXPECT_NE(run_log().find("[config] fetch skipped/failed: HTTP 404"), std::string::npos);

    env.set("BACKEND_BASE_URL", "http://127.0.0.1:1");
    EXPECT_TRUE(load_public_config().values.empty());
}

TEST_F(ConfigTest, RedirectsAreFollowedABoundedNumberOfTimes)
{
    backend.set_client_config(R"({"firebase": {"apiKey": "after-the-move"}})");
    StubServer moved;
    StubAnswer redirect = StubAnswer::text("", 301);
    redirect.headers.emplace_back("Location", backend.base_url() + "/config/client");
    moved.route("GET", "/config/client", redirect);
    env.set("BACKEND_BASE_URL", moved.base_url());

    const PublicConfig config = load_public_config();
    EXPECT_TRUE(config.failure.empty());
    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "after-the-move");
    EXPECT_NE(run_log().find("[config] merged from " + moved.base_url() + "/config/client"), std::string::npos);

    // A backend that sends the client round in a circle is given up on.
    env.unset("FIREBASE_API_KEY");
    StubServer circle;
    StubAnswer again = StubAnswer::text("", 302);
    again.headers.emplace_back("Location", circle.base_url() + "/config/client");
    circle.route("GET", "/config/client", again);
    env.set("BACKEND_BASE_URL", circle.base_url());
    EXPECT_TRUE(load_public_config().values.empty());
    EXPECT_FALSE(Env::is_set("FIREBASE_API_KEY"));
    EXPECT_LT(circle.count("GET", "/config/client"), 20u);
    EXPECT_NE(run_log().find("[config] fetch skipped/failed: "), std::string::npos);
}

TEST_F(ConfigTest, BackendBaseUrlOfBlanksLeavesTheVariableUnchanged)
{
    backend.set_client_config(R"({"backendBaseUrl": "   "})");
    // The trailing slash shows whether anything was written back.
    env.set("BACKEND_BASE_URL", backend.base_url() + "/");
    const PublicConfig config = load_public_config();
    EXPECT_TRUE(config.failure.empty());
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url() + "/");

    // An empty one stands for the address asked.
    backend.set_client_config(R"({"backendBaseUrl": ""})");
    load_public_config();
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());
}

TEST_F(ConfigTest, EmptyBackendVariableAsksTheBuiltInDefault)
{
    // The development build's default is the backend stand-in's fixed port;
    // the test's own stand-in, on a free port, takes its place.
    EXPECT_EQ(Settings::default_backend_base_url(), "http://127.0.0.1:8710");
    struct DefaultBackend {
        explicit DefaultBackend(const std::string& url) { Settings::set_default_backend_base_url_for_testing(url); }
        ~DefaultBackend() { Settings::set_default_backend_base_url_for_testing(""); }
    } in_place_of_the_default(backend.base_url() + "/");
    for (const bool set_but_blank : {true, false}) {
        if (set_but_blank)
            env.set("BACKEND_BASE_URL", "   ");
        else
            env.unset("BACKEND_BASE_URL");
        load_public_config();
        EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());
    }
    EXPECT_EQ(backend.server().count("GET", "/config/client"), 2u);
}

// --- load_environment -------------------------------------------------------------------------

class EnvironmentTest : public ConfigTest {
protected:
    EnvLoaderPaths paths(bool packaged) const
    {
        EnvLoaderPaths p;
        p.packaged = packaged;
        p.resource_base = base.path();
        p.app_folder = base.file("app");
        return p;
    }
    std::vector<std::string> run(bool packaged)
    {
        LogCapture capture;
        load_environment(paths(packaged));
        return capture.stdout_lines();
    }

    TempDir base;
};

TEST_F(EnvironmentTest, ReportListsEveryKeyInOrderWithoutValues)
{
    env.set("CHAT_GPT_KEY", "sk-secret-value");
    const auto lines = run(false);

    ASSERT_EQ(lines.size(), 2u + 18u + 1u);
    EXPECT_EQ(lines[0], "[ENV WARNING] envorment.env not found in any known location");
    EXPECT_EQ(lines[1], "[ENV WARNING] No service account JSON found; Admin SDK will be unavailable.");
    std::string missing;
    for (size_t i = 0; i < 18; ++i) {
        const std::string key = kReportKeys[i];
        const bool loaded = key == "CHAT_GPT_KEY";
        EXPECT_EQ(lines[2 + i], "[ENV] " + key + (loaded ? " = [LOADED]" : " = [MISSING]"));
        if (!loaded)
            missing += (missing.empty() ? "" : ", ") + key;
    }
    EXPECT_EQ(lines.back(), "[ENV WARNING] Missing keys: " + missing);
    for (const auto& line : lines)
        EXPECT_EQ(line.find("sk-secret-value"), std::string::npos);
}

TEST_F(EnvironmentTest, FileLocationsAreTriedInOrderAndFillOnlyGaps)
{
    base.write("envorment.env", "CHAT_GPT_KEY=from-base\nGpt_ID=base\n");
    base.write("app/app/envorment.env", "CHAT_GPT_KEY=from-app-app\n");
    env.set("Gpt_ID", "from-process");
    auto lines = run(false);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + base.file("envorment.env"));
    EXPECT_EQ(Env::value("CHAT_GPT_KEY"), "from-base");
    EXPECT_EQ(Env::value("Gpt_ID"), "from-process");

    env.unset("CHAT_GPT_KEY");
    base.write("app/envorment.env", "CHAT_GPT_KEY=from-app\n");
    lines = run(false);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + base.file("app/envorment.env"));
    EXPECT_EQ(Env::value("CHAT_GPT_KEY"), "from-app");
}

TEST_F(EnvironmentTest, ThirdLocationIsTheAppAppFolder)
{
    base.write("app/app/envorment.env", "STABLE_DIFF_KEY_A=k\n");
    const auto lines = run(false);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + base.file("app/app/envorment.env"));
    EXPECT_EQ(Env::value("STABLE_DIFF_KEY_A"), "k");
}

TEST_F(EnvironmentTest, DevelopmentRunUsesTheAbsoluteServiceAccountWhenItExists)
{
    const std::string account = base.write("keys/sa.json", "{}");
    env.set("FIREBASE_SERVICE_ACCOUNT_ABS", "  " + account + " ");
    env.set("APPLE_PRIVATE_KEY_PATH", "/keys/apple.p8");
    auto lines = run(false);
    EXPECT_EQ(lines[1], "[ENV] Resolved service account at: " + account);
    EXPECT_EQ(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"), account);
    EXPECT_EQ(Env::value("APPLE_PRIVATE_KEY_PATH"), "/keys/apple.p8");

    env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
    env.set("FIREBASE_SERVICE_ACCOUNT_ABS", base.file("keys/missing.json"));
    lines = run(false);
    EXPECT_EQ(lines[1], "[ENV WARNING] No service account JSON found; Admin SDK will be unavailable.");
    EXPECT_FALSE(Env::is_set("FIREBASE_SERVICE_ACCOUNT_PATH"));
}

TEST_F(EnvironmentTest, PackagedBuildPrefersTheBundledServiceAccount)
{
    const std::string bundled = base.write("bundled-sa.json", "{}");
    base.write("envorment.env",
               "FIREBASE_SERVICE_ACCOUNT_BUNDLED=bundled-sa.json\n"
               "FIREBASE_SERVICE_ACCOUNT_PATH=other.json\n"
               "APPLE_PRIVATE_KEY_BUNDLED=AuthKey.p8\n");
    base.write("other.json", "{}");
    const auto lines = run(true);
    EXPECT_EQ(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"), bundled);
    EXPECT_EQ(Env::value("APPLE_PRIVATE_KEY_PATH"), base.file("AuthKey.p8"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ENV] Resolved service account at: " + bundled), lines.end());
}

TEST_F(EnvironmentTest, PackagedBuildResolvesBundledNamesAndConfiguredPaths)
{
    struct Case {
        const char* name;
        std::string bundled;     // FIREBASE_SERVICE_ACCOUNT_BUNDLED
        std::string configured;  // FIREBASE_SERVICE_ACCOUNT_PATH
        std::string file;        // created below the resource base
        std::string expected;    // relative to the resource base; empty: none
    };
    const Case cases[] = {
        {"bundled in app/app", "sa.json", "", "app/app/sa.json", "app/app/sa.json"},
        {"bundled by its last component", "nested/dir/sa.json", "", "sa.json", "sa.json"},
        {"relative configured path", "", "creds/sa.json", "creds/sa.json", "creds/sa.json"},
        {"configured path missing", "", "creds/none.json", "creds/sa.json", ""},
        {"bundled missing falls back to configured", "none.json", "creds/sa.json", "creds/sa.json", "creds/sa.json"},
    };
    for (const Case& c : cases) {
        TempDir root;
        root.write(c.file, "{}");
        EnvGuard local;
        local.set("FIREBASE_SERVICE_ACCOUNT_BUNDLED", c.bundled);
        if (c.configured.empty())
            local.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        else
            local.set("FIREBASE_SERVICE_ACCOUNT_PATH", c.configured);
        EnvLoaderPaths p{true, root.path(), root.file("app")};
        LogCapture capture;
        load_environment(p);
        if (c.expected.empty()) {
            EXPECT_EQ(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"), c.configured) << c.name;
            EXPECT_TRUE(capture.contains("[ENV WARNING] No service account JSON found")) << c.name;
        } else {
            EXPECT_EQ(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"), root.file(c.expected)) << c.name;
        }
    }
}

TEST_F(EnvironmentTest, AbsoluteConfiguredPathIsTakenUnchangedInAPackagedBuild)
{
    TempDir elsewhere;
    const std::string account = elsewhere.write("sa.json", "{}");
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", account);
    run(true);
    EXPECT_EQ(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"), account);
}

// Puts `name=value` into the environment as a string of the test's own, the
// way a variable the program was started with is held: a rewrite, even with
// the same value, replaces the string.
const char* place_in_environment(const std::string& name, const std::string& value)
{
    static std::vector<std::unique_ptr<std::string>> entries;
    entries.push_back(std::make_unique<std::string>(name + "=" + value));
    ::putenv(entries.back()->data());
    return entries.back()->c_str() + name.size() + 1;
}

TEST_F(EnvironmentTest, UnchangedCredentialPathsAreNotRewritten)
{
    // Development run: the resolved service account is the one set already.
    const std::string account = base.write("keys/sa.json", "{}");
    env.set("FIREBASE_SERVICE_ACCOUNT_ABS", account);
    const char* held = place_in_environment("FIREBASE_SERVICE_ACCOUNT_PATH", account);
    run(false);
    EXPECT_EQ(std::getenv("FIREBASE_SERVICE_ACCOUNT_PATH"), held);

    // Packaged build: the same for both paths.
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
    env.set("FIREBASE_SERVICE_ACCOUNT_BUNDLED", "keys/sa.json");
    env.set("APPLE_PRIVATE_KEY_BUNDLED", "AuthKey.p8");
    const char* account_held = place_in_environment("FIREBASE_SERVICE_ACCOUNT_PATH", account);
    const char* key_held = place_in_environment("APPLE_PRIVATE_KEY_PATH", base.file("AuthKey.p8"));
    run(true);
    EXPECT_EQ(std::getenv("FIREBASE_SERVICE_ACCOUNT_PATH"), account_held);
    EXPECT_EQ(std::getenv("APPLE_PRIVATE_KEY_PATH"), key_held);

    // A path that differs is still written.
    env.set("APPLE_PRIVATE_KEY_BUNDLED", "Other.p8");
    run(true);
    EXPECT_EQ(Env::value("APPLE_PRIVATE_KEY_PATH"), base.file("Other.p8"));
}

TEST_F(EnvironmentTest, UnreadableFileEndsTheLoaderWithTheErrorLine)
{
    // A folder named like the file exists but cannot be read as one.
    std::filesystem::create_directories(base.file("envorment.env"));
    const auto lines = run(false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + base.file("envorment.env"));
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to initialize environment: ", 0), 0u);
}

TEST_F(ConfigTest, BackendWinsOverTheFileAndTheProcessWinsOverTheFile)
{
    TempDir base;
    base.write("envorment.env", "FIREBASE_API_KEY=from-file\nSPOTIFY_CLIENT_SECRET=file-secret\n"
                                "CHAT_GPT_KEY=from-file\nBACKEND_BASE_URL=http://file.example\n");
    backend.set_client_config(R"({"firebase": {"apiKey": "from-backend"}})");
    env.set("BACKEND_BASE_URL", backend.base_url());
    env.set("CHAT_GPT_KEY", "from-process");

    load_public_config();
    LogCapture capture;
    load_environment({false, base.path(), base.file("app")});

    EXPECT_EQ(Env::value("FIREBASE_API_KEY"), "from-backend");
    EXPECT_EQ(Env::value("CHAT_GPT_KEY"), "from-process");
    EXPECT_EQ(Env::value("SPOTIFY_CLIENT_SECRET"), "file-secret");
    EXPECT_EQ(Env::value("BACKEND_BASE_URL"), backend.base_url());
}

} // namespace
