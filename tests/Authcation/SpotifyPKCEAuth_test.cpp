#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include <sys/stat.h>

namespace {

using json = nlohmann::json;

// Plays the user's browser: asks the stand-in for the authorise address and
// follows its redirect to the application's own listener, over real HTTP.
class Browser : public QObject {
    Q_OBJECT

public:
    enum class Mode { Follow, Ignore, TamperState };

    void set_mode(Mode mode) { mode_ = mode; }
    std::vector<QUrl> opened() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }
    // The application's page after the redirect.
    HttpResponse last_page() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_page_;
    }
    // Sends a request for some other path to the listener first, as browsers do.
    void set_stray_request_first(bool stray) { stray_ = stray; }

    HttpResponse visit(QUrl url)
    {
        if (mode_ == Mode::TamperState) {
            QUrlQuery query(url);
            query.removeQueryItem("state");
            query.addQueryItem("state", "forged");
            url.setQuery(query);
        }
        const HttpResponse authorise = HttpClient::get(url.toString(QUrl::FullyEncoded).toStdString(), 5000);
        const std::string location = authorise.header("Location");
        HttpResponse page = authorise;
        if (authorise.status == 302 && !location.empty()) {
            if (stray_) {
                const QUrl target(QString::fromStdString(location));
                HttpClient::get("http://127.0.0.1:" + std::to_string(target.port()) + "/favicon.ico", 5000);
            }
            page = HttpClient::get(location, 5000);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        last_page_ = page;
        return page;
    }

public slots:
    void open(const QUrl& url)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_.push_back(url);
        }
        if (mode_ != Mode::Ignore)
            visit(url);
    }

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Follow;
    bool stray_ = false;
    std::vector<QUrl> opened_;
    HttpResponse last_page_;
};

int free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

const char* const kClientSecret = "secret-Zq9Xv2";

class SpotifyLoginTest : public ::testing::Test {
public:
    void SetUp() override { configure(free_port()); }

    void configure(int redirect_port)
    {
        redirect_uri = "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback";
        spotify = std::make_unique<SpotifyStandIn>("client-abc", kClientSecret, redirect_uri);
        env.set("HOME", home.path());
        env.set("SPOTIFY_CLIENT_ID", "client-abc");
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify->accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify->api_base_url());
        env.set("LUMETTO_SUPPORT_EMAIL", "help@lumetto.test");
        QDesktopServices::setUrlHandler("http", &browser, "open");
    }

    void TearDown() override { QDesktopServices::unsetUrlHandler("http"); }

    std::string cache_file() const { return home.file(".spotify_cache"); }

    // Runs the login on a background thread, as the platform manager does,
    // while this thread serves the desktop services.
    SpotifyAuthResult authenticate(SpotifyPKCEAuth& auth)
    {
        auto login = std::async(std::launch::async, [&auth] { return auth.authenticate(); });
        const bool ended = QTest::qWaitFor(
            [&] { return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
        if (!ended) {
            ADD_FAILURE() << "the login did not end";
            HttpClient::get(redirect_uri + "?error=test_gave_up", 2000);
        }
        return login.get();
    }

    bool printed(const std::string& line) const
    {
        const auto lines = log.stdout_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool printed_starting(const std::string& prefix) const
    {
        for (const auto& line : log.stdout_lines())
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    TempDir home;
    EnvGuard env;
    std::string redirect_uri;
    std::unique_ptr<SpotifyStandIn> spotify;
    Browser browser;
    LogCapture log;
};

TEST_F(SpotifyLoginTest, ConstructionDeletesTheTokenCache)
{
    home.write(".spotify_cache", R"({"access_token":"old"})");
    SpotifyPKCEAuth first;
    EXPECT_FALSE(file_exists(cache_file()));
    EXPECT_TRUE(printed("Spotify cache cleared."));

    SpotifyPKCEAuth second;
    EXPECT_TRUE(printed("No Spotify cache found."));

    home.write(".spotify_cache/inside", "x");
    SpotifyPKCEAuth third;
    EXPECT_TRUE(printed_starting("Error clearing Spotify cache: "));
    EXPECT_EQ(third.cache_file(), cache_file());
    EXPECT_EQ(third.scopes(), "user-read-currently-playing user-read-playback-state user-modify-playback-state "
                              "streaming user-read-email");
}

TEST_F(SpotifyLoginTest, LoginRunsTheAuthorizationCodeGrantThroughTheBrowser)
{
    browser.set_stray_request_first(true);
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_EQ(browser.opened().size(), 1u);
    const QUrl opened = browser.opened()[0];
    EXPECT_EQ(opened.path(), "/authorize");
    const QUrlQuery query(opened);
    EXPECT_EQ(query.queryItemValue("client_id"), "client-abc");
    EXPECT_EQ(query.queryItemValue("response_type"), "code");
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(), redirect_uri);
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded).toStdString(), auth.scopes());
    EXPECT_EQ(query.queryItemValue("show_dialog"), "true");
    EXPECT_GE(query.queryItemValue("state").size(), 32);

    EXPECT_EQ(browser.last_page().status, 200);
    EXPECT_NE(browser.last_page().body.find("You can close this window"), std::string::npos);

    ASSERT_TRUE(file_exists(cache_file()));
    struct stat info {};
    ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const json cached = json::parse(read_file(cache_file()));
    const std::string access_token = cached.at("access_token");
    EXPECT_EQ(access_token.rfind("access-", 0), 0u);

    ASSERT_TRUE(auth.profile());
    EXPECT_EQ((*auth.profile())["display_name"], "Test Listener");
    EXPECT_TRUE(printed("Spotify authenticated successfully."));

    // The client carries the token it was given.
    spotify->play(SpotifyStandIn::track("t1", "Song", 1000), 0);
    EXPECT_TRUE(result.client->current_playback().ok());

    // An authorised object answers from what it holds.
    spotify->accounts().clear_requests();
    spotify->api().clear_requests();
    const SpotifyAuthResult again = auth.authenticate();
    EXPECT_EQ(again.client, result.client);
    EXPECT_TRUE(spotify->accounts().requests().empty());
    EXPECT_TRUE(spotify->api().requests().empty());

    for (const std::string& secret : {std::string(kClientSecret), access_token})
        EXPECT_FALSE(log.contains(secret)) << "leaked: " << secret;
    EXPECT_FALSE(log.contains("code-"));
}

TEST_F(SpotifyLoginTest, EveryConnectShowsTheConsentPage)
{
    SpotifyPKCEAuth first;
    ASSERT_TRUE(authenticate(first).ok());
    SpotifyPKCEAuth second;
    ASSERT_TRUE(authenticate(second).ok());
    EXPECT_EQ(spotify->consent_pages_shown(), 2);
    EXPECT_EQ(browser.opened().size(), 2u);
}

TEST_F(SpotifyLoginTest, RefusalsGiveTheDeniedMessage)
{
    const std::string denied = "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user "
                               "limit.\nPlease contact help@lumetto.test to request access.";
    struct Case {
        const char* name;
        std::function<void(SpotifyLoginTest&)> arrange;
    };
    const Case cases[] = {
        {"the user refuses", [](SpotifyLoginTest& t) { t.spotify->set_user_approves(false); }},
        {"the state comes back changed", [](SpotifyLoginTest& t) { t.browser.set_mode(Browser::Mode::TamperState); }},
        {"the code exchange is refused", [](SpotifyLoginTest& t) { t.env.set("SPOTIFY_CLIENT_SECRET", "wrong"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spotify->set_user_approves(true);
        browser.set_mode(Browser::Mode::Follow);
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        c.arrange(*this);
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_FALSE(result.client);
        EXPECT_EQ(result.error.kind, SpotifyError::Kind::Authorization);
        EXPECT_EQ(result.error.message, denied);
        EXPECT_FALSE(file_exists(cache_file()));
        EXPECT_FALSE(auth.client());
        EXPECT_EQ(browser.last_page().status, 200);
        EXPECT_NE(browser.last_page().body.find("did not complete"), std::string::npos);
        EXPECT_NE(browser.last_page().body.find("You can close this window"), std::string::npos);
    }
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 1u);
}

TEST_F(SpotifyLoginTest, ProfileRefusalForAnAccountNotAdmittedKeepsItsStatus)
{
    spotify->set_account_admitted(false);
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::WebApi);
    EXPECT_EQ(result.error.http_status, 403);
    EXPECT_NE(result.error.message.find("developer.spotify.com/dashboard"), std::string::npos);
    EXPECT_FALSE(auth.client());
    EXPECT_FALSE(printed("Spotify authenticated successfully."));
}

TEST_F(SpotifyLoginTest, TokenAnswersWithoutATokenAndUnreachableServices)
{
    struct Case {
        const char* name;
        StubAnswer token_answer;
        SpotifyError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"no access token", StubAnswer::json(R"({"token_type":"Bearer"})"), SpotifyError::Kind::Login,
         "Spotify authentication failed. No token returned."},
        {"not JSON", StubAnswer::text("<html>ok</html>"), SpotifyError::Kind::Login,
         "Spotify authentication failed. No token returned."},
        {"dropped", StubAnswer::dropped(), SpotifyError::Kind::Transport,
         "Could not reach the Spotify Accounts service: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spotify->accounts().script("POST", "/api/token", c.token_answer);
        SpotifyPKCEAuth auth;
        const SpotifyAuthResult result = authenticate(auth);
        EXPECT_FALSE(result.client);
        EXPECT_EQ(result.error.kind, c.kind);
        EXPECT_EQ(result.error.message.rfind(c.message, 0), 0u) << result.error.message;
        EXPECT_FALSE(file_exists(cache_file()));
    }
}

TEST_F(SpotifyLoginTest, MissingSettingFailsBeforeTheBrowserOpens)
{
    env.unset("SPOTIFY_CLIENT_ID");
    SpotifyPKCEAuth auth;
    const SpotifyAuthResult result = authenticate(auth);
    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.message, "Spotify is not configured: SPOTIFY_CLIENT_ID is not set.");
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(SpotifyLoginTest, CachedTokenWrittenAfterConstructionIsUsedWithoutTheBrowser)
{
    SpotifyPKCEAuth auth;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    home.write(".spotify_cache",
               json{{"access_token", spotify->issue_token()}, {"expires_at", now + 3600}}.dump());
    EXPECT_TRUE(authenticate(auth).ok());
    EXPECT_TRUE(browser.opened().empty());

    SpotifyPKCEAuth later;
    home.write(".spotify_cache", json{{"access_token", spotify->issue_token()}, {"expires_at", now - 10}}.dump());
    EXPECT_TRUE(authenticate(later).ok());
    EXPECT_EQ(browser.opened().size(), 1u);
}

TEST_F(SpotifyLoginTest, PlayerCommandsPrintWhatHappened)
{
    SpotifyPKCEAuth auth;
    ASSERT_TRUE(authenticate(auth).ok());
    spotify->play(SpotifyStandIn::track("t1", "Song", 215400), 1000, false);

    auth.set_volume(55);
    auth.seek_track(61000);
    auth.play_track();
    auth.pause_track();
    auth.skip_next();
    auth.skip_previous();
    const auto playback = auth.current_playback();

    for (const char* line : {"Volume set to 55%.", "Seeked to 61000 ms", "Playback started.", "Playback paused.",
                             "Skipped to next track.", "Skipped to previous track."})
        EXPECT_TRUE(printed(line)) << line;
    EXPECT_EQ(spotify->volumes(), std::vector<int>{55});
    EXPECT_EQ(spotify->seeks(), std::vector<long long>{61000});
    ASSERT_TRUE(playback);
    EXPECT_EQ((*playback)["item"]["id"], "t1");

    spotify->set_active_device(false);
    auth.play_track();
    auth.skip_next();
    EXPECT_FALSE(auth.current_playback());
    EXPECT_TRUE(printed_starting("Error starting playback: HTTP 404"));
    EXPECT_TRUE(printed_starting("Error skipping to next track: HTTP 404"));
    const auto lines = log.stdout_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Playback started."), 1);

    spotify->api().stop();
    EXPECT_FALSE(auth.current_playback());
    EXPECT_TRUE(printed_starting("Error getting current playback: Could not reach the Spotify Web API"));
}

std::string python3()
{
    if (QFile::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3").toStdString();
}

// A process of its own listening on 127.0.0.1:5000 until it is killed.
class PortHolder {
public:
    PortHolder()
    {
        process_.start(QString::fromStdString(python3()),
                       {"-c", "import socket, time\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind(('127.0.0.1', 5000))\n"
                              "s.listen()\n"
                              "print('ready', flush=True)\n"
                              "time.sleep(120)\n"});
        ready_ = process_.waitForReadyRead(10000) && process_.readAll().startsWith("ready");
    }
    ~PortHolder()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready() const { return ready_; }
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    bool ready_ = false;
};

// The clean-up kills whatever listens on port 5000, so the cases start only
// when nothing but this test holds it.
bool port_5000_free()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 5000);
}

// Port 5000 is fixed, so every case that needs it lives in this one test and
// they never run side by side.
TEST_F(SpotifyLoginTest, RedirectPort5000TakenIsCleanedUpAndRetried)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    ASSERT_TRUE(port_5000_free()) << "another program listens on port 5000";
    TearDown();
    configure(5000);

    {
        SCOPED_TRACE("held by another process");
        PortHolder holder;
        ASSERT_TRUE(holder.ready());
        const qint64 pid = holder.pid();
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_TRUE(result.ok()) << result.error.message;
        EXPECT_TRUE(printed("[AUTH] Port 5000 already in use. Attempting auto-clean..."));
        EXPECT_TRUE(printed("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port 5000"));
        ASSERT_TRUE(holder.process().state() == QProcess::NotRunning || holder.process().waitForFinished(5000));
        EXPECT_EQ(holder.process().exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(holder.process().exitCode(), 9);
    }
    log.clear();
    {
        SCOPED_TRACE("held by an earlier login of this process");
        ASSERT_TRUE(port_5000_free());
        browser.set_mode(Browser::Mode::Ignore);
        SpotifyPKCEAuth earlier;
        auto pending = std::async(std::launch::async, [&earlier] { return earlier.authenticate(); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return browser.opened().size() == 2; }, 10000));

        SpotifyPKCEAuth second;
        const SpotifyAuthResult result = authenticate(second);

        EXPECT_FALSE(result.client);
        EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
        EXPECT_NE(result.error.message.find("Please email **help@lumetto.test** to request temporary access."),
                  std::string::npos);
        EXPECT_TRUE(printed("[PORT CLEANUP] Skipped killing self (PID " +
                            std::to_string(QCoreApplication::applicationPid()) + ")"));

        // The earlier login still waits for its redirect and can finish.
        browser.visit(browser.opened().back());
        EXPECT_TRUE(pending.get().ok());
    }
    log.clear();
    {
        SCOPED_TRACE("lsof cannot be started");
        PortHolder holder;
        ASSERT_TRUE(holder.ready());
        TempDir empty_bin;
        env.set("PATH", empty_bin.path());
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
        EXPECT_TRUE(printed_starting("[PORT CLEANUP] Failed to clean up port 5000: "))
            << testing::PrintToString(log.stdout_lines());
        EXPECT_EQ(holder.process().state(), QProcess::Running);
    }
}

} // namespace

#include "SpotifyPKCEAuth_test.moc"
