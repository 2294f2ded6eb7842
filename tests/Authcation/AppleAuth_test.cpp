#include "Authcation/AppleAuth.h"

#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>

using nlohmann::json;

namespace {

constexpr double kNow = 1'700'000'000.0;

std::string run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput().toStdString();
}

// The token checked by Node's crypto against the public key.
json verify_independently(const std::string& token, const std::string& public_key_path)
{
    return json::parse(run(QStringLiteral("node"), {QStringLiteral(LUMETTO_TEST_SOURCE_DIR "/Authcation/verify_es256.js"),
                                                    QString::fromStdString(token),
                                                    QString::fromStdString(public_key_path)}));
}

// The PEM key in `path` protected by a pass phrase, as the openssl command line writes it.
std::string with_pass_phrase(const std::string& path)
{
    return run(QStringLiteral("openssl"), {"pkey", "-in", QString::fromStdString(path), "-aes256", "-passout",
                                           "pass:hunter2"});
}

int file_mode(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 0777);
}

// A P-256 key made by the openssl command line, the Apple settings pointing at
// it, a manual clock and a disk cache in a temporary folder.
class AppleAuthTest : public ::testing::Test {
protected:
    AppleAuthTest()
    {
        key_path = dir.file("AuthKey_TEST.p8");
        public_key_path = dir.file("public.pem");
        run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                        QString::fromStdString(key_path)});
        run(QStringLiteral("openssl"), {"pkey", "-in", QString::fromStdString(key_path), "-pubout", "-out",
                                        QString::fromStdString(public_key_path)});
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", key_path);
        cache_path = dir.file("cache/app/Authcation/dev_token_cache.json");
        AppleAuth::set_overrides_for_testing(cache_path, clock);
    }
    ~AppleAuthTest() override { AppleAuth::set_overrides_for_testing({}, nullptr); }

    void write_cache(const std::string& token, long long expires_at)
    {
        dir.write("cache/app/Authcation/dev_token_cache.json", json{{"token", token}, {"expires_at", expires_at}}.dump());
    }
    size_t count_lines(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : log.stdout_lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    size_t temp_token_writes() { return db.server().count("PUT", "/appleTempToken.json"); }

    EnvGuard env;
    TempDir dir;
    AppleTestDatabase db;
    LogCapture log;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(kNow);
    std::string key_path;
    std::string public_key_path;
    std::string cache_path;
};

TEST_F(AppleAuthTest, MakesASignedTokenAndStoresItOnDiskAndInTheDatabase)
{
    AppleAuth auth;
    ASSERT_TRUE(auth.developer_token());
    const std::string token = *auth.developer_token();

    const json checked = verify_independently(token, public_key_path);
    EXPECT_TRUE(checked["valid"].get<bool>()) << checked;
    EXPECT_EQ(checked["header"]["alg"], "ES256");
    EXPECT_EQ(checked["header"]["kid"], "KEY7654321");
    EXPECT_EQ(checked["claims"]["iss"], "TEAM123456");
    EXPECT_EQ(checked["claims"]["iat"], 1'700'000'000);
    EXPECT_EQ(checked["claims"]["exp"].get<long long>() - checked["claims"]["iat"].get<long long>(), 43200);
    EXPECT_EQ(auth.expiry(), 1'700'043'200);

    // The verifier does catch a forged token.
    std::string forged = token;
    forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_independently(forged, public_key_path)["valid"].get<bool>());

    EXPECT_EQ(json::parse(read_file(cache_path)), (json{{"token", token}, {"expires_at", 1'700'043'200}}));
    EXPECT_EQ(file_mode(cache_path), 0600);
    EXPECT_EQ(db.value_at("appleTempToken"), (json{{"token", token}, {"expiry", 1'700'043'200}}));

    const std::vector<std::string> expected{
        "[AppleAuth]  Token is missing or expired, regenerating...",
        "[AppleAuth] \U0001F4BE Saved developer token to disk.",
        "[AppleAuth] Synced developer token to Firebase.",
        "[AppleAuth] Generated new developer token. Expires in 720 mins.",
    };
    std::vector<std::string> lines = log.stdout_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("[AppleAuth]  Failed to load token from Firebase: ", 0), 0u) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);

    // Neither the token nor any line of the key reaches a channel.
    EXPECT_FALSE(log.contains(token));
    EXPECT_FALSE(log.contains(token.substr(token.rfind('.') + 1)));
    const std::string key_text = read_file(key_path);
    const std::string key_line = key_text.substr(key_text.find('\n') + 1, 40);
    EXPECT_FALSE(log.contains(key_line));
}

TEST_F(AppleAuthTest, TwoConstructionsMakeOneToken)
{
    AppleAuth first;
    AppleAuth second;
    EXPECT_EQ(first.developer_token(), second.developer_token());
    EXPECT_EQ(count_lines("Generated new developer token"), 1u);
    EXPECT_EQ(count_lines("[AppleAuth]  Loaded developer token from disk cache."), 1u);
    EXPECT_EQ(temp_token_writes(), 1u);
}

TEST_F(AppleAuthTest, DiskCacheIsUsedUpToItsLastSecond)
{
    write_cache("cached-token", 1'700'000'001);
    AppleAuth auth;
    EXPECT_EQ(auth.developer_token(), std::optional<std::string>("cached-token"));
    EXPECT_EQ(auth.expiry(), 1'700'000'001);
    EXPECT_EQ(db.server().requests().size(), 0u);
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"[AppleAuth]  Loaded developer token from disk cache."});
}

TEST_F(AppleAuthTest, JustExpiredDiskCacheLeadsToTheDatabaseThenToANewToken)
{
    write_cache("cached-token", 1'700'000'000);
    AppleAuth auth;
    EXPECT_EQ(db.server().count("GET", "/appleTempToken.json"), 1u);
    ASSERT_TRUE(auth.developer_token());
    EXPECT_NE(*auth.developer_token(), "cached-token");
    EXPECT_EQ(count_lines("Generated new developer token"), 1u);
    EXPECT_EQ(count_lines("Failed to load token from disk"), 0u);
    EXPECT_EQ(json::parse(read_file(cache_path))["token"], *auth.developer_token());
}

TEST_F(AppleAuthTest, DeletedDiskCacheTakesTheDatabaseTokenWithoutRewritingTheDisk)
{
    const std::string made = *AppleAuth().developer_token();
    ASSERT_EQ(std::remove(cache_path.c_str()), 0);
    log.clear();

    AppleAuth auth;
    EXPECT_EQ(auth.developer_token(), made);
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"[AppleAuth]  Loaded developer token from Firebase cache."});
    EXPECT_FALSE(file_exists(cache_path));
    EXPECT_EQ(temp_token_writes(), 1u);
}

TEST_F(AppleAuthTest, DatabaseTokenIsTakenOnlyWhenValid)
{
    struct Case {
        json node;
        bool taken;
        bool failure_line;
    };
    const Case cases[] = {
        {{{"token", "db-token"}, {"expiry", 1'700'000'100}}, true, false},
        {{{"token", "db-token"}, {"expiry", "1700000100"}}, true, false},
        {{{"token", "db-token"}, {"expiry", 1'700'000'000}}, false, false},
        {{{"token", "db-token"}, {"expiry", 0}}, false, false},
        {{{"token", ""}, {"expiry", 1'700'000'100}}, false, false},
        {{{"token", "db-token"}, {"expiry", "soon"}}, false, true},
        {{{"token", "db-token"}}, false, true},
        {nullptr, false, true},
    };
    for (const Case& c : cases) {
        std::remove(cache_path.c_str());
        db.standin().set_tree(c.node.is_null() ? json(nullptr) : json{{"appleTempToken", c.node}});
        log.clear();
        AppleAuth auth;
        ASSERT_TRUE(auth.developer_token()) << c.node;
        EXPECT_EQ(*auth.developer_token() == "db-token", c.taken) << c.node;
        EXPECT_EQ(count_lines("[AppleAuth]  Failed to load token from Firebase: "), c.failure_line ? 1u : 0u) << c.node;
        EXPECT_EQ(count_lines("Generated new developer token"), c.taken ? 0u : 1u) << c.node;
    }
}

TEST_F(AppleAuthTest, DamagedDiskCachePutsNoneOfItsTextOnAnyChannel)
{
    const char* const secret = "eyJCACHED-TOKEN-TEXT";
    const std::string texts[] = {
        std::string(R"({"token": ")") + secret,                                // cut short
        std::string(R"({"token": ")") + secret + R"(", "expires_at": 17000)" + "\x01" + "}",
        std::string(secret) + " is not JSON",
        std::string(R"({"token": "t", "expires_at": ")") + secret + R"("})",
        std::string(R"({"token": "t", "expires_at": {")") + secret + R"(": 1}})",
        std::string(R"({"token": "t", "expires_at": [")") + secret + R"("]})",
    };
    for (const std::string& text : texts) {
        dir.write("cache/app/Authcation/dev_token_cache.json", text);
        log.clear();
        AppleAuth auth;
        EXPECT_EQ(count_lines("[AppleAuth]  Failed to load token from disk: "), 1u) << text;
        EXPECT_FALSE(log.contains("CACHED-TOKEN-TEXT")) << text << "\n"
                                                        << testing::PrintToString(log.stdout_lines());
        ASSERT_TRUE(auth.developer_token()) << text;
    }
}

#ifndef _WIN32 // a file size limit stops the write part way
TEST_F(AppleAuthTest, CacheWriteThatFailsPartWayLeavesTheOldCacheWhole)
{
    write_cache("old-token", 1'700'000'100);
    const std::string old_cache = read_file(cache_path);
    AppleAuth auth;
    ASSERT_EQ(auth.developer_token(), std::optional<std::string>("old-token"));

    // Files may grow to 64 bytes: the new cache is longer, so its write
    // stops part way.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 64;
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    log.clear();
    auth.generate_developer_token();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(auth.developer_token(), std::nullopt);
    EXPECT_EQ(count_lines("[AppleAuth]  Error generating developer token: "), 1u);
    EXPECT_EQ(read_file(cache_path), old_cache);
    EXPECT_EQ(temp_token_writes(), 0u);
    // No leftovers beside it.
    EXPECT_EQ(QDir(QString::fromStdString(dir.file("cache/app/Authcation"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("dev_token_cache.json")});

    log.clear();
    AppleAuth next;
    EXPECT_EQ(next.developer_token(), std::optional<std::string>("old-token"));
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"[AppleAuth]  Loaded developer token from disk cache."});
}
#endif

TEST_F(AppleAuthTest, UnreadableDiskCacheIsReportedAndReplaced)
{
    for (const std::string text : {"{not json", R"({"expires_at": 1700000100})", R"({"token": "t"})",
                                   R"({"token": "t", "expires_at": "later"})", "[]"}) {
        dir.write("cache/app/Authcation/dev_token_cache.json", text);
        db.standin().set_tree(nullptr);
        log.clear();
        AppleAuth auth;
        EXPECT_EQ(count_lines("[AppleAuth]  Failed to load token from disk: "), 1u) << text;
        ASSERT_TRUE(auth.developer_token()) << text;
        EXPECT_EQ(json::parse(read_file(cache_path))["token"], *auth.developer_token());
    }
}

TEST_F(AppleAuthTest, WithoutAUsableKeyNoTokenIsMade)
{
    const std::string bad_key = dir.write("bad.p8", "-----BEGIN PRIVATE KEY-----\nU0VDUkVULUtFWS1URVhU\n-----END PRIVATE KEY-----\n");
    const std::string locked_key = dir.write("locked.p8", with_pass_phrase(key_path));
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        const char* error = nullptr; // checked when given
    };
    const Case cases[] = {
        {"APPLE_PRIVATE_KEY_PATH", dir.file("missing.p8")},
        {"APPLE_PRIVATE_KEY_PATH", std::nullopt},
        {"APPLE_PRIVATE_KEY_PATH", bad_key},
        {"APPLE_PRIVATE_KEY_PATH", locked_key, "the private key is protected by a pass phrase, which is not supported"},
        {"APPLE_KEY_ID", std::nullopt},
        {"APPLE_TEAM_ID", ""},
    };
    for (const Case& c : cases) {
        EnvGuard local;
        if (c.value)
            local.set(c.variable, *c.value);
        else
            local.unset(c.variable);
        log.clear();
        AppleAuth auth;
        EXPECT_EQ(auth.developer_token(), std::nullopt) << c.variable;
        EXPECT_EQ(auth.expiry(), 0) << c.variable;
        EXPECT_EQ(count_lines("[AppleAuth]  Error generating developer token: "), 1u) << c.variable;
        if (c.error) {
            EXPECT_EQ(log.stdout_lines().back(), std::string("[AppleAuth]  Error generating developer token: ") + c.error);
        }
        EXPECT_FALSE(log.contains("U0VDUkVULUtFWS1URVhU"));
    }
    EXPECT_FALSE(file_exists(cache_path));
    EXPECT_EQ(temp_token_writes(), 0u);
}

TEST_F(AppleAuthTest, FailedDatabaseWriteLeavesNoTokenButTheDiskHasIt)
{
    db.server().script("PUT", "/appleTempToken\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    AppleAuth failed;
    EXPECT_EQ(failed.developer_token(), std::nullopt);
    EXPECT_EQ(failed.expiry(), 0);
    EXPECT_EQ(count_lines("[AppleAuth]  Error generating developer token: Permission denied"), 1u);
    EXPECT_EQ(count_lines("Saved developer token to disk."), 1u);

    AppleAuth next;
    ASSERT_TRUE(next.developer_token());
    EXPECT_EQ(json::parse(read_file(cache_path))["token"], *next.developer_token());
    EXPECT_EQ(count_lines("Loaded developer token from disk cache."), 1u);
}

TEST_F(AppleAuthTest, RenewalHappensOnlyAfterTheExpiry)
{
    AppleAuth auth;
    const std::string first = *auth.developer_token();
    clock->advance(43199);
    EXPECT_FALSE(auth.token_expired());
    EXPECT_EQ(auth.get_developer_token(), first);

    clock->advance(1);
    EXPECT_TRUE(auth.token_expired());
    const std::optional<std::string> renewed = auth.get_developer_token();
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, first);
    EXPECT_EQ(auth.expiry(), 1'700'000'000 + 2 * 43200);
    EXPECT_EQ(count_lines("Generated new developer token"), 2u);
}

TEST_F(AppleAuthTest, AuthHeadersNeedTheUserToken)
{
    AppleAuth auth;
    try {
        auth.get_auth_headers();
        FAIL() << "no failure without a user token";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "User token has not been set.");
    }
    EXPECT_FALSE(auth.is_ready());

    auth.set_user_token("music-user-token");
    const auto headers = auth.get_auth_headers();
    EXPECT_EQ(headers.at("Authorization"), "Bearer " + *auth.developer_token());
    EXPECT_EQ(headers.at("Music-User-Token"), "music-user-token");
    EXPECT_TRUE(auth.is_ready());
    EXPECT_FALSE(log.contains("music-user-token"));
}

class AdminStartTest : public ::testing::Test {
protected:
    AdminStartTest()
    {
        for (const char* name : {"LUMETTO_DISABLE_ADMIN", "FIREBASE_SERVICE_ACCOUNT_PATH", "FIREBASE_SERVICE_ACCOUNT_ABS",
                                 "FIREBASE_SERVICE_ACCOUNT_BUNDLED", "FIREBASE_DATABASE_URL", "APPLE_PRIVATE_KEY_PATH"})
            env.keep(name);
        env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
        firebase_config::replace_instances_for_testing(nullptr, nullptr);
    }
    ~AdminStartTest() override { firebase_config::replace_instances_for_testing(nullptr, nullptr); }

    std::string service_account_file()
    {
        const json account = {{"type", "service_account"},
                              {"project_id", "lumetto-test"},
                              {"private_key_id", "k1"},
                              {"private_key", Jwt::generate_rsa().private_pem},
                              {"client_email", "admin@lumetto-test.iam.example"},
                              {"token_uri", "http://127.0.0.1:1/token"}};
        return dir.write("service-account.json", account.dump());
    }

    EnvGuard env;
    TempDir dir;
    LogCapture log;
};

TEST_F(AdminStartTest, DisableSwitch)
{
    const std::pair<const char*, bool> cases[] = {{"TRUE", true}, {"True", true}, {"1", true}, {"yes", true},
                                                  {"on", false},  {"0", false},   {"", false}};
    for (const auto& [value, disabled] : cases) {
        env.set("LUMETTO_DISABLE_ADMIN", value);
        env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        log.clear();
        AppleAuth::start_admin_database();
        EXPECT_EQ(log.contains(Log::Channel::Stdout, "[Admin] Disabled by LUMETTO_DISABLE_ADMIN"), disabled) << value;
        EXPECT_EQ(log.contains(Log::Channel::Stdout, "[Admin] FIREBASE_SERVICE_ACCOUNT_PATH missing; skipping Admin init"),
                  !disabled)
            << value;
    }
}

TEST_F(AdminStartTest, StartsTheProcessWideClientOnce)
{
    env.unset("LUMETTO_DISABLE_ADMIN");
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", service_account_file());
    env.set("FIREBASE_DATABASE_URL", "https://lumetto-test-default-rtdb.firebaseio.com");
    AppleAuth::start_admin_database();
    const std::shared_ptr<RealtimeDatabase> started = firebase_config::db();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->database_url(), "https://lumetto-test-default-rtdb.firebaseio.com");
    EXPECT_FALSE(log.contains("[Admin] init failed"));

    env.set("FIREBASE_DATABASE_URL", "https://other.firebaseio.com");
    AppleAuth::start_admin_database();
    EXPECT_EQ(firebase_config::db(), started);
    EXPECT_FALSE(log.contains("[Admin] init failed"));
}

TEST_F(AdminStartTest, ServiceAccountKeyWithAPassPhraseIsRefused)
{
    env.unset("LUMETTO_DISABLE_ADMIN");
    const std::string plain = dir.write("plain.pem", Jwt::generate_rsa().private_pem);
    json account = json::parse(read_file(service_account_file()));
    account["private_key"] = with_pass_phrase(plain);
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", dir.write("locked-account.json", account.dump()));
    env.set("FIREBASE_DATABASE_URL", "https://lumetto-test-default-rtdb.firebaseio.com");

    AppleAuth::start_admin_database();

    EXPECT_EQ(log.stdout_lines().back(), "[Admin] init failed: The service-account private_key cannot be used: the "
                                         "private key is protected by a pass phrase, which is not supported");
    EXPECT_FALSE(firebase_config::db());
}

TEST_F(AdminStartTest, BadCredentialsAreReportedEvenWhenAClientExists)
{
    env.unset("LUMETTO_DISABLE_ADMIN");
    const auto existing = std::make_shared<RealtimeDatabase>(nullptr, "https://existing.firebaseio.com");
    firebase_config::replace_instances_for_testing(nullptr, existing);
    for (const std::string& path : {dir.write("broken.json", "{oops"), dir.file("absent.json")}) {
        env.set("FIREBASE_SERVICE_ACCOUNT_PATH", "  " + path + "  ");
        log.clear();
        AppleAuth::start_admin_database();
        EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[Admin] init failed: ")) << path;
        EXPECT_EQ(firebase_config::db(), existing);
    }
}

} // namespace
