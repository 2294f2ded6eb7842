#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/InterruptedWrite.h"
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
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>

#include <sys/stat.h>

namespace {

using json = nlohmann::json;

// Plays the user's browser: asks the stand-in for the authorise address and
// follows its redirect to the application's own listener, over real HTTP.
class Browser : public QObject {
    Q_OBJECT

public:
    enum class Mode { Follow, Ignore };

    void set_mode(Mode mode) { mode_ = mode; }
    // Runs with the redirect address the consent page gave, before the browser follows it.
    void set_before_redirect(std::function<void(const QUrl&)> hook) { before_redirect_ = std::move(hook); }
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

    HttpResponse visit(const QUrl& url)
    {
        const HttpResponse authorise = HttpClient::get(url.toString(QUrl::FullyEncoded).toStdString(), 5000);
        const std::string location = authorise.header("Location");
        HttpResponse page = authorise;
        if (authorise.status == 302 && !location.empty()) {
            const QUrl target(QString::fromStdString(location));
            if (stray_)
                HttpClient::get("http://127.0.0.1:" + std::to_string(target.port()) + "/favicon.ico", 5000);
            if (before_redirect_)
                before_redirect_(target);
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
    std::function<void(const QUrl&)> before_redirect_;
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
    // A login that the test does not end gives up by itself soon after.
    SpotifyAuthResult authenticate(SpotifyPKCEAuth& auth)
    {
        if (auth.redirect_timeout_ms() == SpotifyPKCEAuth::kRedirectTimeoutMs)
            auth.set_redirect_timeout_ms(35000);
        auto login = std::async(std::launch::async, [&auth] { return auth.authenticate(); });
        const bool ended = QTest::qWaitFor(
            [&] { return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
        if (!ended)
            ADD_FAILURE() << "the login did not end";
        while (login.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(50);
        return login.get();
    }

    // Sends a request to the listener and answers its status.
    static long visit(const QUrl& target)
    {
        return HttpClient::get(target.toString(QUrl::FullyEncoded).toStdString(), 5000).status;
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

// Writes of the token cache that a kill -9 cut short leave copies of the
// token beside it; clearing the cache takes them too, and leaves the rest of
// the home folder alone.
TEST_F(SpotifyLoginTest, ClearingTheCacheRemovesTheCopiesThatInterruptedWritesLeft)
{
    const std::string token = R"({"access_token":"access-)" + std::string(8000, 'k') + R"("})";
    for (const rlim_t allowed : {rlim_t(0), rlim_t(100), rlim_t(4000)})
        ASSERT_TRUE(interrupt_private_write(cache_file(), token, allowed));
    home.write(".spotify_cache_notes", "mine");
    const auto copies = [this] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".spotify_cache", 0) == 0 && name != ".spotify_cache_notes")
                found.push_back(name);
        }
        return found;
    };
    ASSERT_EQ(copies().size(), 3u);

    SpotifyPKCEAuth auth;

    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_EQ(read_file(home.file(".spotify_cache_notes")), "mine");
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
    // Only what a later look-up needs; the refresh token never reaches the disk.
    std::vector<std::string> kept;
    for (const auto& [key, value] : cached.items())
        kept.push_back(key);
    EXPECT_EQ(kept, (std::vector<std::string>{"access_token", "expires_at", "scope"}));
    EXPECT_EQ(read_file(cache_file()).find("refresh"), std::string::npos);
    EXPECT_NEAR(cached.at("expires_at").get<double>(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600,
                60);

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

// The code exchange carries the client secret: over https, or plain http to
// this machine only. The IPv4-mapped form of 127.0.0.1 reaches the stand-in
// all the same, but the client does not count it as this machine.
TEST_F(SpotifyLoginTest, TheClientSecretIsNeverSentOverPlainHttpToAnotherMachine)
{
    const std::string base = spotify->accounts_base_url();
    env.set("SPOTIFY_ACCOUNTS_BASE_URL", "http://[::ffff:127.0.0.1]:" + base.substr(base.rfind(':') + 1));
    SpotifyPKCEAuth auth;
    const SpotifyAuthResult result = authenticate(auth);
    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::Transport);
    EXPECT_EQ(result.error.message,
              std::string("Could not reach the Spotify Accounts service: ") + HttpClient::kCredentialsRefused);
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 0u);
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

TEST_F(SpotifyLoginTest, ForgedOrStrayCallbacksAreRefusedAndTheLoginWaitsOn)
{
    const std::string denied = "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user "
                               "limit.\nPlease contact help@lumetto.test to request access.";
    for (const bool approves : {true, false}) {
        SCOPED_TRACE(approves ? "the user approves" : "the user refuses");
        spotify->set_user_approves(approves);
        spotify->accounts().clear_requests();
        std::vector<std::pair<std::string, HttpResponse>> answered;
        // Another page, or another program, reaches the redirect address first.
        browser.set_before_redirect([&answered](const QUrl& genuine) {
            const std::string state = QUrlQuery(genuine).queryItemValue("state").toStdString();
            const std::string base = genuine.toString(QUrl::RemoveQuery).toStdString();
            const std::string queries[] = {"code=forged-code&state=forged", "code=forged-code", "code=forged-code&state=",
                                           "error=access_denied", "error=access_denied&state=forged", "state=" + state};
            for (const std::string& query : queries) {
                answered.emplace_back(query, HttpClient::get(base + "?" + query, 5000));
            }
        });
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        ASSERT_EQ(answered.size(), 6u);
        for (const auto& [query, page] : answered) {
            EXPECT_EQ(page.status, 400) << query;
            EXPECT_NE(page.body.find("You can close this window"), std::string::npos) << query;
        }
        EXPECT_NE(answered[0].second.body.find("does not belong to the Spotify login"), std::string::npos);
        EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "WARNING: [AUTH] A request to the Spotify redirect address "
                                                           "did not belong to this login; still waiting for the real one."));

        const auto exchanges = spotify->accounts().requests("POST", "/api/token");
        if (approves) {
            EXPECT_TRUE(result.ok()) << result.error.message;
            ASSERT_EQ(exchanges.size(), 1u);
            EXPECT_NE(exchanges[0].param("code"), "forged-code");
        } else {
            EXPECT_EQ(result.error.kind, SpotifyError::Kind::Authorization);
            EXPECT_EQ(result.error.message, denied);
            EXPECT_TRUE(exchanges.empty());
        }
        EXPECT_EQ(browser.last_page().status, 200);
        EXPECT_FALSE(log.contains("forged-code"));
    }
}

TEST_F(SpotifyLoginTest, IdleConnectionsHoldUpNobody)
{
    // Browsers open connections ahead of need; a local program may open many.
    // The listener keeps at most 16 waiting for their request: each one
    // beyond that closes the oldest.
    constexpr int kOpened = 40;
    constexpr int kKeptWaiting = 16;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    std::vector<int> closed_by_the_listener;
    browser.set_before_redirect([&](const QUrl& genuine) {
        for (int i = 0; i < kOpened; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(genuine.port()));
            if (!socket->waitForConnected(2000))
                continue;
            if (i % 2 == 1) {
                socket->write("GET /callback?code=half-a-request HTTP/1.1\r\n");
                socket->waitForBytesWritten(1000);
            }
            idle.push_back(std::move(socket));
        }
        // Until the listener has dealt with them all, or for five seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (closed_by_the_listener.size() < static_cast<size_t>(kOpened - kKeptWaiting) &&
               std::chrono::steady_clock::now() < deadline) {
            closed_by_the_listener.clear();
            for (int i = 0; i < static_cast<int>(idle.size()); ++i) {
                if (idle[i]->state() == QAbstractSocket::ConnectedState)
                    idle[i]->waitForReadyRead(1);
                if (idle[i]->state() != QAbstractSocket::ConnectedState)
                    closed_by_the_listener.push_back(i);
            }
        }
    });
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_EQ(idle.size(), static_cast<size_t>(kOpened));
    std::vector<int> oldest(kOpened - kKeptWaiting);
    std::iota(oldest.begin(), oldest.end(), 0);
    EXPECT_EQ(closed_by_the_listener, oldest);
    EXPECT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(browser.last_page().status, 200);
    EXPECT_NE(browser.last_page().body.find("The Spotify login is finished."), std::string::npos);
}

TEST_F(SpotifyLoginTest, ANewLoginEndsTheOnePendingAndTakesThePort)
{
    browser.set_mode(Browser::Mode::Ignore);
    SpotifyPKCEAuth abandoned;
    abandoned.set_redirect_timeout_ms(60000);
    auto pending = std::async(std::launch::async, [&abandoned] { return abandoned.authenticate(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.opened().size() == 1; }, 10000));

    // The consent page of the abandoned login, finished late, finds the new
    // login's listener, which does not take it.
    long late_status = 0;
    const QUrl abandoned_page = browser.opened()[0];
    browser.set_before_redirect([&late_status, abandoned_page](const QUrl&) {
        const HttpResponse consent = HttpClient::get(abandoned_page.toString(QUrl::FullyEncoded).toStdString(), 5000);
        late_status = HttpClient::get(consent.header("Location"), 5000).status;
    });
    browser.set_mode(Browser::Mode::Follow);
    SpotifyPKCEAuth next;

    const SpotifyAuthResult result = authenticate(next);

    EXPECT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(late_status, 400);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const SpotifyAuthResult ended = pending.get();
    EXPECT_FALSE(ended.client);
    EXPECT_EQ(ended.error.kind, SpotifyError::Kind::Cancelled);
    EXPECT_FALSE(printed_starting("[AUTH] Port ")); // the port was handed over, not cleaned up
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 1u);
}

TEST_F(SpotifyLoginTest, APendingLoginGivesUpAfterItsTimeOut)
{
    browser.set_mode(Browser::Mode::Ignore);
    SpotifyPKCEAuth auth;
    auth.set_redirect_timeout_ms(2000);

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::Login);
    EXPECT_EQ(result.error.message.rfind("The Spotify login timed out", 0), 0u) << result.error.message;
    EXPECT_EQ(browser.opened().size(), 1u);
    // The port is free again, and a late redirect reaches nobody.
    EXPECT_EQ(HttpClient::get(redirect_uri + "?code=late&state=late", 2000).status, 0);
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, static_cast<quint16>(QUrl(QString::fromStdString(redirect_uri)).port())));
}

#ifndef _WIN32 // the port clean-up runs lsof and kill
std::string python3()
{
    if (QFile::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3").toStdString();
}

// A process of its own listening on `address`:`port` until it is killed.
class PortHolder {
public:
    PortHolder(const std::string& address, int port)
    {
        const bool v6 = address.find(':') != std::string::npos;
        process_.start(QString::fromStdString(python3()),
                       {"-c", QString::fromStdString("import socket, time\n"
                                                     "s = socket.socket(socket." +
                                                     std::string(v6 ? "AF_INET6" : "AF_INET") +
                                                     ")\n"
                                                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                     "s.bind(('" +
                                                     address + "', " + std::to_string(port) +
                                                     "))\n"
                                                     "s.listen()\n"
                                                     "print('ready', flush=True)\n"
                                                     "time.sleep(120)\n")});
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
    bool killed_with_signal_9()
    {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(5000))
            return false;
        return process_.exitStatus() == QProcess::CrashExit && process_.exitCode() == 9;
    }

private:
    QProcess process_;
    bool ready_ = false;
};

int redirect_port_of(const std::string& redirect_uri)
{
    return QUrl(QString::fromStdString(redirect_uri)).port();
}

// The redirect port, taken by a listener on 127.0.0.1 or on the wildcard
// address, is cleaned up and the login runs once more.
TEST_F(SpotifyLoginTest, TakenRedirectPortIsCleanedUpAndRetried)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    const int port = redirect_port_of(redirect_uri);
    for (const std::string address : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        log.clear();
        PortHolder holder(address, port);
        ASSERT_TRUE(holder.ready());
        const qint64 pid = holder.pid();
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_TRUE(result.ok()) << result.error.message;
        EXPECT_TRUE(printed("[AUTH] Port " + std::to_string(port) + " already in use. Attempting auto-clean..."));
        EXPECT_TRUE(printed("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port " +
                            std::to_string(port)));
        EXPECT_TRUE(holder.killed_with_signal_9());
    }
}

TEST_F(SpotifyLoginTest, RedirectPortHeldByThisProcessIsNotFreed)
{
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, static_cast<quint16>(redirect_port_of(redirect_uri))));
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
    EXPECT_NE(result.error.message.find("Please email **help@lumetto.test** to request temporary access."),
              std::string::npos);
    EXPECT_TRUE(printed("[PORT CLEANUP] Skipped killing self (PID " +
                        std::to_string(QCoreApplication::applicationPid()) + ")"));
    EXPECT_TRUE(own.isListening());
}

TEST_F(SpotifyLoginTest, CleanUpThatCannotKillSaysSo)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    const int port = redirect_port_of(redirect_uri);
    const std::string path = Env::value("PATH");
    struct Case {
        const char* name;
        std::function<std::string(TempDir&)> path; // the PATH to run with
        std::function<std::string(qint64 pid)> line;
    };
    const Case cases[] = {
        {"lsof cannot be started", [](TempDir& bin) { return bin.path(); },
         [port](qint64) { return "[PORT CLEANUP] Failed to clean up port " + std::to_string(port) + ": "; }},
        {"kill refuses",
         [&path](TempDir& bin) {
             const std::string kill = bin.write("kill", "#!/bin/sh\necho 'kill: Operation not permitted' >&2\nexit 1\n");
             QFile::setPermissions(QString::fromStdString(kill), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             return bin.path() + ":" + path;
         },
         [port](qint64 pid) {
             return "[PORT CLEANUP] Could not kill process " + std::to_string(pid) + " using port " +
                    std::to_string(port) + ": kill: Operation not permitted";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        PortHolder holder("127.0.0.1", port);
        ASSERT_TRUE(holder.ready());
        TempDir bin;
        env.set("PATH", c.path(bin));
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);
        env.set("PATH", path);

        EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
        EXPECT_TRUE(printed_starting(c.line(holder.pid()))) << testing::PrintToString(log.stdout_lines());
        EXPECT_FALSE(printed_starting("[PORT CLEANUP] Killed process"));
        EXPECT_EQ(holder.process().state(), QProcess::Running);
    }
}

// Programs that do not keep the redirect listener from binding 127.0.0.1
// are left alone: listeners on other addresses and mere clients of the port.
TEST(SpotifyPortCleanUp, LeavesOtherAddressesAndClientsAlone)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    LogCapture log;
    const int port = free_port();
    PortHolder other_loopback("127.0.0.2", port);
    PortHolder ipv6_loopback("::1", port);
    ASSERT_TRUE(other_loopback.ready());
    ASSERT_TRUE(ipv6_loopback.ready());
    QTcpSocket client;
    client.connectToHost(QHostAddress("127.0.0.2"), static_cast<quint16>(port));
    ASSERT_TRUE(client.waitForConnected(5000));

    SpotifyPKCEAuth::force_kill_port(port);

    EXPECT_EQ(other_loopback.process().state(), QProcess::Running);
    EXPECT_EQ(ipv6_loopback.process().state(), QProcess::Running);
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(log.contains("Killed"));
    EXPECT_TRUE(log.stdout_lines().empty()) << testing::PrintToString(log.stdout_lines());
}
#endif

} // namespace

#include "SpotifyPKCEAuth_test.moc"
