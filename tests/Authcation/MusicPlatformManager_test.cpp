#include "Authcation/MusicPlatformManager.h"

#include "Authcation/AddMusicScreen.h"
#include "Authcation/AppleAuth.h"
#include "Authcation/LocalMusicDialog.h"
#include "Authcation/LocalPlaylist.h"
#include "Authcation/PlaylistScreen.h"
#include "Authcation/ReorderableTable.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/DialogRecorder.h"
#include "Core/HttpClient.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "SpotifyStandIn.h"
#include "UI/LocalMusicControl.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/InterruptedWrite.h"
#include "support/LogCapture.h"
#include "support/ModalLoopGuard.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"
#include "support/TempDir.h"
#include "support/UrlRecorder.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLineEdit>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <fstream>
#include <mutex>
#include <thread>

using nlohmann::json;

namespace {

constexpr int kWaitMs = 20000;
const char* const kClientSecret = "secret-Kq2Wn8";
const char* const kSupport = "help@lumetto.test";

int free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Plays the user's browser for the Spotify login: follows the consent page's
// redirect back to the application's listener, over real HTTP, on a thread
// of its own so the GUI thread stays free.
class Browser : public QObject {
    Q_OBJECT
public:
    Browser() { QDesktopServices::setUrlHandler("http", this, "open"); }
    ~Browser() override
    {
        QDesktopServices::unsetUrlHandler("http");
        for (std::thread& visit : visits_)
            visit.join();
    }
    void set_follows(bool follows) { follows_ = follows; }
    // Without a browser, opening an address fails (the handler cannot be called).
    void set_available(bool available)
    {
        QDesktopServices::setUrlHandler("http", this, available ? "open" : "no_browser_on_this_desktop");
    }
    int opened() const { return opened_; }

    // The user opens `url` in a browser of their own.
    void visit(const QUrl& url)
    {
        visits_.emplace_back([address = url.toString(QUrl::FullyEncoded).toStdString()] {
            const HttpResponse consent = HttpClient::get(address, 5000);
            const std::string back = consent.header("Location");
            if (consent.status == 302 && !back.empty())
                HttpClient::get(back, 10000);
        });
    }

public slots:
    void open(const QUrl& url)
    {
        ++opened_;
        if (follows_)
            visit(url);
    }

private:
    bool follows_ = true;
    int opened_ = 0;
    std::vector<std::thread> visits_;
};

struct ButtonState {
    QString text;
    bool enabled;
    bool shown;
};

void expect_button(QPushButton* button, const ButtonState& state, const std::string& what)
{
    EXPECT_EQ(button->text(), state.text) << what;
    EXPECT_EQ(button->isEnabled(), state.enabled) << what;
    EXPECT_EQ(!button->isHidden(), state.shown) << what;
}

class MusicPlatformManagerTest : public ::testing::Test {
protected:
    MusicPlatformManagerTest()
        : redirect_uri("http://127.0.0.1:" + std::to_string(free_port()) + "/callback"),
          spotify("client-abc", kClientSecret, redirect_uri)
    {
        env.set("HOME", home.path());
        env.set("LUMETTO_LIBRARY_DIR", library.path());
        env.set("LUMETTO_SUPPORT_EMAIL", kSupport);
        env.set("SPOTIFY_CLIENT_ID", "client-abc");
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example");
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", home.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
        AppleAuth::set_overrides_for_testing(home.file("dev_token_cache.json"),
                                             std::make_shared<ManualTimeSource>(1'700'000'000.0));
        spotify.set_profile({{"display_name", "Dana"}, {"id", "dana"}});
        db.page_writes("users/u1", {{"email", "dana@example.com"}, {"info", {{"termsAccepted", true}}}});
    }
    ~MusicPlatformManagerTest() override { AppleAuth::set_overrides_for_testing({}, nullptr); }

    // A manager with a test slot on `platform_changed` standing in for the main window.
    std::unique_ptr<MusicPlatformManager> make_manager(std::shared_ptr<SpotifyWebApi> client = nullptr,
                                                       const QString& name = {},
                                                       std::optional<QString> platform = std::nullopt)
    {
        auto manager = std::make_unique<MusicPlatformManager>("u1", std::move(client), name, platform);
        QObject::connect(manager.get(), &MusicPlatformManager::platform_changed,
                         [this](const QString& changed) { events.push_back("platform " + changed); });
        QObject::connect(manager.get(), &MusicPlatformManager::spotify_disconnected,
                         [this] { events.push_back("spotify_disconnected"); });
        return manager;
    }

    json stored(const std::string& path) { return db.value_at("users/u1/" + path); }
    std::string cache_file() const { return home.file(".spotify_cache"); }

    bool wait_for_event(const QString& event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, kWaitMs);
    }
    bool wait_for_box(const QString& title)
    {
        return QTest::qWaitFor([&] { return boxes.titles().contains(title); }, kWaitMs);
    }

    EnvGuard env;
    TempDir home;
    TempDir library;
    std::string redirect_uri;
    SpotifyStandIn spotify;
    AppleTestDatabase db;
    DialogRecorder boxes;
    UrlRecorder urls;
    Browser browser;
    LogCapture log;
    QStringList events;
};

TEST_F(MusicPlatformManagerTest, BuildsItsWidgetsAndReadsTheStoredPlatform)
{
    auto manager = make_manager();
    EXPECT_EQ(manager->windowTitle(), "Settings");
    EXPECT_EQ(manager->size(), QSize(360, 420));
    EXPECT_EQ(manager->platform(), "null");
    EXPECT_EQ(manager->status_label->text(), "No Platform Connected");
    EXPECT_TRUE(manager->status_label->wordWrap());
    const std::pair<QPushButton*, const char*> classes[] = {{manager->login_button, "secondary-btn"},
                                                            {manager->disconnect_button, "danger"},
                                                            {manager->apple_button, "secondary-btn"},
                                                            {manager->disconnect_apple_music_btn, "danger"}};
    for (const auto& [button, style] : classes)
        EXPECT_EQ(button->property("class").toString(), style);
    EXPECT_EQ(manager->local_music_button->text(), "Open Local Playlist");
    EXPECT_EQ(manager->disconnect_button->text(), "Disconnect from Spotify");
    EXPECT_EQ(manager->disconnect_apple_music_btn->text(), "Disconnect Apple Music");

    db.page_writes("users/u1/info/platform", "apple");
    EXPECT_EQ(make_manager()->platform(), "apple");
    db.page_writes("users/u1/info/platform", "null");
    EXPECT_EQ(make_manager(nullptr, {}, QString("spotify"))->platform(), "null");
    EXPECT_TRUE(events.isEmpty()) << "reading the stored platform is no switch";
}

TEST_F(MusicPlatformManagerTest, AFailedReadOrAMissingRecordKeepsThePlatformGiven)
{
    db.server().script("GET", "/users/u1\\.json", StubAnswer::dropped());
    EXPECT_EQ(make_manager(nullptr, {}, QString("apple"))->platform(), "apple");
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "Error fetching platform status: "));

    log.clear();
    db.standin().set_tree({{"users", json::object()}});
    EXPECT_EQ(make_manager(nullptr, {}, QString("spotify"))->platform(), "spotify");
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "Error fetching platform status: "));
}

TEST_F(MusicPlatformManagerTest, ReflectsEachLiveState)
{
    struct Case {
        const char* name;
        bool spotify;
        bool apple;
        QString status;
        ButtonState login, disconnect, apple_button, apple_disconnect;
    };
    const QString connected = "Connected";
    const Case cases[] = {
        {"Spotify only", true, false, "Spotify Status: Connected (Dana)",
         {connected, false, false}, {"Disconnect from Spotify", true, true},
         {"Connect to Apple Music", false, true}, {"Disconnect Apple Music", false, false}},
        {"Apple Music only", false, true, "Apple Music Status: Connected",
         {"Connect to Spotify", false, true}, {"Disconnect from Spotify", false, false},
         {connected, false, false}, {"Disconnect Apple Music", true, true}},
        {"neither", false, false, "No Platform Connected",
         {"Connect to Spotify", true, true}, {"Disconnect from Spotify", false, false},
         {"Connect to Apple Music", true, true}, {"Disconnect Apple Music", false, false}},
        {"both", true, true, "Spotify Status: Connected (Dana)",
         {connected, true, true}, {"Disconnect from Spotify", false, false},
         {connected, true, true}, {"Disconnect Apple Music", false, false}},
    };
    for (const Case& c : cases) {
        db.page_writes("users/u1/appleMusic", c.apple ? json{{"userToken", "user-token"}} : json(nullptr));
        auto client = c.spotify ? std::make_shared<SpotifyWebApi>(spotify.issue_token()) : nullptr;
        auto manager = make_manager(client, "Dana");
        EXPECT_EQ(manager->_is_spotify_active(), c.spotify) << c.name;
        EXPECT_EQ(manager->_is_apple_active(), c.apple) << c.name;
        // A status set just before is always replaced.
        manager->status_label->setText("Local Music Status: Connected");
        manager->_apply_platform_ui("local");
        EXPECT_EQ(manager->status_label->text(), c.status) << c.name;
        expect_button(manager->login_button, c.login, std::string(c.name) + ": connect");
        expect_button(manager->disconnect_button, c.disconnect, std::string(c.name) + ": disconnect");
        expect_button(manager->apple_button, c.apple_button, std::string(c.name) + ": apple");
        expect_button(manager->disconnect_apple_music_btn, c.apple_disconnect, std::string(c.name) + ": apple off");
    }
    // An empty token and a failed read count as not connected.
    db.page_writes("users/u1/appleMusic", {{"userToken", ""}});
    EXPECT_FALSE(make_manager()->_is_apple_active());
    auto manager = make_manager();
    db.server().script("GET", "/users/u1/appleMusic/userToken\\.json", StubAnswer::dropped());
    EXPECT_FALSE(manager->_is_apple_active());
}

TEST_F(MusicPlatformManagerTest, DetectsTheEffectivePlatformAndAMismatch)
{
    auto manager = make_manager();
    EXPECT_EQ(manager->_detect_active_platform(), std::make_pair(QString("null"), false));
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    EXPECT_EQ(manager->_detect_active_platform(), std::make_pair(QString("apple"), true));
    auto with_client = make_manager(std::make_shared<SpotifyWebApi>("token"), {}, QString("spotify"));
    db.page_writes("users/u1/info/platform", "spotify");
    EXPECT_EQ(make_manager(std::make_shared<SpotifyWebApi>("token"))->_detect_active_platform(),
              std::make_pair(QString("spotify"), false));
}

TEST_F(MusicPlatformManagerTest, OneConnectionAtATime)
{
    const ModalLoopGuard no_modal_loop;
    db.page_writes("users/u1/info/platform", "apple");
    auto apple = make_manager();
    apple->connect_to_spotify();
    EXPECT_EQ(no_modal_loop.reached(), QString());
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].title, "Disconnect Apple Music");
    EXPECT_EQ(boxes.messages()[0].text, "Please disconnect Apple Music first (single connection at a time).");
    EXPECT_EQ(boxes.messages()[0].icon, QMessageBox::Information);
    EXPECT_EQ(browser.opened(), 0);
    EXPECT_FALSE(apple->login_watchdog()->isActive());

    boxes.clear();
    db.page_writes("users/u1/info/platform", "spotify");
    auto on_spotify = make_manager();
    on_spotify->connect_to_apple_music();
    EXPECT_EQ(no_modal_loop.reached(), QString()) << "only the facade's box may answer";
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].title, "Disconnect Spotify");
    EXPECT_EQ(boxes.messages()[0].text, "Please disconnect Spotify first (single connection at a time).");
    EXPECT_TRUE(urls.urls().isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(MusicPlatformManagerTest, ConnectsSpotifyFromLocalMusic)
{
    auto manager = make_manager();
    manager->connect_to_local_music();
    EXPECT_EQ(events, QStringList{"platform local"});
    EXPECT_EQ(manager->status_label->text(), "Local Music Status: Connected") << "the player is a platform too";

    manager->connect_to_spotify();
    EXPECT_EQ(manager->status_label->text(), "Opening Spotify login in your browser…");
    EXPECT_FALSE(manager->login_button->isEnabled());
    EXPECT_TRUE(manager->login_watchdog()->isActive());
    EXPECT_EQ(manager->login_watchdog()->interval(), 90000);
    ASSERT_TRUE(wait_for_event("platform spotify"));

    EXPECT_EQ(events, (QStringList{"platform local", "platform spotify"}));
    ASSERT_TRUE(manager->spotify_client());
    EXPECT_EQ(manager->connected_user_display_name(), "Dana");
    EXPECT_EQ(manager->platform(), "spotify");
    EXPECT_EQ(stored("info"), (json{{"platform", "spotify"}, {"spotifyDisplayName", "Dana"}, {"termsAccepted", true}}));
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Connected (Dana)");
    EXPECT_EQ(manager->login_button->text(), "Connected");
    EXPECT_FALSE(manager->apple_button->isEnabled());
    EXPECT_TRUE(boxes.messages().empty());
    EXPECT_TRUE(file_exists(cache_file()));

    // The login ended in time: its watchdog is off, and firing it changes nothing.
    EXPECT_FALSE(manager->login_watchdog()->isActive());
    manager->login_watchdog()->start(1);
    QTest::qWait(50);
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Connected (Dana)");
    EXPECT_FALSE(manager->login_button->isHidden() && manager->login_button->isEnabled());
}

// No browser on this desktop: the user is told at once where to log in,
// and a login finished from that address connects as usual.
TEST_F(MusicPlatformManagerTest, WithoutABrowserTheLoginAddressIsShownAtOnceToCopy)
{
    browser.set_available(false);
    boxes.answer_custom("Copy Address");
    QGuiApplication::clipboard()->clear();
    auto manager = make_manager();
    manager->connect_to_spotify();
    ASSERT_TRUE(wait_for_box("Open the Spotify Login"));

    const MessageBoxRequest& box = boxes.messages().back();
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_TRUE(box.text_selectable);
    EXPECT_EQ(box.text_format, Qt::PlainText);
    ASSERT_EQ(box.custom_buttons.size(), 1);
    EXPECT_EQ(box.custom_buttons[0].text, "Copy Address");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    const QString address = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(address.startsWith(QString::fromStdString(spotify.accounts_base_url()) + "/authorize?"))
        << address.toStdString();
    EXPECT_TRUE(box.text.endsWith("\n\n" + address)) << box.text.toStdString();
    EXPECT_EQ(browser.opened(), 0);
    EXPECT_TRUE(manager->login_watchdog()->isActive()) << "the login waits for the browser still";

    browser.visit(QUrl(address));
    ASSERT_TRUE(wait_for_event("platform spotify"));
    EXPECT_EQ(boxes.titles(), QStringList{"Open the Spotify Login"});
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Connected (Dana)");
}

TEST_F(MusicPlatformManagerTest, AnUnfinishedLoginFreesTheConnectButtonAfterItsWatchdog)
{
    browser.set_follows(false);
    auto manager = make_manager();
    manager->connect_to_spotify();
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.opened() == 1; }, kWaitMs));
    EXPECT_EQ(manager->login_watchdog()->interval(), 90000);
    manager->login_watchdog()->start(10); // the 90 seconds, shortened
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->login_button->isEnabled(); }, kWaitMs));
    EXPECT_EQ(manager->login_button->text(), "Connect to Spotify");
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Not Connected");
    EXPECT_TRUE(events.isEmpty());

    // A second Connect takes over from the login still waiting, which ends
    // without a word; the new one goes through.
    browser.set_follows(true);
    manager->connect_to_spotify();
    ASSERT_TRUE(wait_for_event("platform spotify"));
    QTest::qWait(100);
    EXPECT_EQ(events, QStringList{"platform spotify"});
    EXPECT_TRUE(boxes.messages().empty());
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Connected (Dana)");
    EXPECT_FALSE(manager->login_watchdog()->isActive());
}

TEST_F(MusicPlatformManagerTest, AnAccountTheAppDoesNotAdmitGetsTheApprovalDialog)
{
    spotify.set_account_admitted(false);
    db.page_writes("users/u1/email", "dana+tester&x=1@example.com");
    auto manager = make_manager();
    boxes.answer_custom(QString("Email ") + kSupport);
    manager->connect_to_spotify();
    ASSERT_TRUE(wait_for_box("Spotify Access Requires Approval"));

    const MessageBoxRequest& box = boxes.messages().back();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text, QString::fromUtf8("This app is currently in Spotify developer trial mode.\n\nOnly "
                                          "pre\u2011approved tester accounts can use Spotify features right now.\n"
                                          "Email support to be added to the tester list, then try again."));
    EXPECT_EQ(box.informative_text, QString::fromUtf8("We\u2019ll need the Spotify email you used on the login page."));
    EXPECT_TRUE(box.detailed_text.contains("403")) << box.detailed_text.toStdString();
    ASSERT_EQ(box.custom_buttons.size(), 1);
    EXPECT_EQ(box.custom_buttons[0].text, QString("Email ") + kSupport);
    EXPECT_EQ(box.custom_buttons[0].role, QMessageBox::AcceptRole);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(manager->status_label->text(),
              QString::fromUtf8("Spotify access blocked: this app is in tester\u2011only mode.\nYour login succeeded "
                                "with Spotify, but Lumetto isn\u2019t allowed to use your account yet."));
    EXPECT_TRUE(manager->login_button->isEnabled());
    EXPECT_EQ(manager->login_button->text(), "Connect to Spotify");
    EXPECT_FALSE(manager->spotify_client());
    EXPECT_TRUE(events.isEmpty());

    ASSERT_EQ(urls.urls().size(), 1);
    const QUrl mail = urls.urls()[0];
    EXPECT_EQ(mail.scheme(), "mailto");
    EXPECT_EQ(mail.path(), kSupport);
    const QUrlQuery query(mail);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Spotify tester access request");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded),
              "Hi Lumetto team,\r\n\r\nPlease add me to the Spotify tester list for the app.\r\n\r\nMy Spotify "
              "email: dana+tester&x=1@example.com\r\nOS: (macOS/Windows)\r\nApp version: (if known)\r\n\r\nThanks!");
    EXPECT_EQ(query.queryItems().size(), 2) << "the address adds no fields of its own";
}

TEST_F(MusicPlatformManagerTest, TheApprovalMailWithoutAStoredAddress)
{
    db.standin().set_tree({{"users", {{"u1", {{"info", {{"termsAccepted", true}}}}}}}});
    auto manager = make_manager();
    boxes.answer_custom(QString("Email ") + kSupport);
    manager->_show_spotify_blocked_dialog({});
    ASSERT_EQ(urls.urls().size(), 1);
    EXPECT_TRUE(QUrlQuery(urls.urls()[0])
                    .queryItemValue("body", QUrl::FullyDecoded)
                    .contains("My Spotify email: \r\nOS: "));
    EXPECT_TRUE(boxes.messages()[0].detailed_text.isEmpty());

    // OK sends nothing.
    urls.clear();
    manager->_show_spotify_blocked_dialog("detail");
    EXPECT_TRUE(urls.urls().isEmpty());
}

TEST_F(MusicPlatformManagerTest, OtherLoginFailuresShowTheLoginErrorBox)
{
    spotify.accounts().script("POST", "/api/token", StubAnswer::json(R"({"token_type": "Bearer"})"));
    auto manager = make_manager();
    QStringList kinds;
    QObject::connect(manager.get(), &MusicPlatformManager::spotify_error,
                     [&kinds](const QString& kind, const QString&) { kinds << kind; });
    manager->connect_to_spotify();
    ASSERT_TRUE(wait_for_box("Spotify Login Error"));
    EXPECT_EQ(kinds, QStringList{"generic"});
    const MessageBoxRequest& box = boxes.messages().back();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.text, "Spotify login failed.");
    EXPECT_EQ(box.informative_text, "Expand details for the exact error.");
    EXPECT_EQ(box.detailed_text, "Spotify authentication failed. No token returned.");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Not Connected");
    EXPECT_TRUE(manager->login_button->isEnabled());
    EXPECT_FALSE(manager->login_watchdog()->isActive());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "Error during Spotify authentication: Spotify authentication failed. No token returned."));
    EXPECT_FALSE(log.contains(kClientSecret));
}

TEST_F(MusicPlatformManagerTest, AFailedProfileInTheSuccessStepStillSwitchesAfterTheBox)
{
    const struct {
        bool admitted;
        const char* box;
    } cases[] = {{true, "Spotify Login Error"}, {false, "Spotify Access Requires Approval"}};
    for (const auto& c : cases) {
        boxes.clear();
        events.clear();
        auto manager = make_manager();
        auto client = std::make_shared<SpotifyWebApi>(spotify.issue_token());
        spotify.set_account_admitted(c.admitted);
        if (c.admitted)
            spotify.lapse_tokens();
        size_t boxes_at_switch = 0;
        QObject::connect(manager.get(), &MusicPlatformManager::platform_changed,
                         [&] { boxes_at_switch = boxes.messages().size(); });
        manager->_authentication_successful(client);
        ASSERT_EQ(boxes.titles(), QStringList{c.box});
        EXPECT_EQ(boxes_at_switch, 1u);
        EXPECT_EQ(events, QStringList{"platform spotify"});
        EXPECT_EQ(manager->spotify_client(), client);
        EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "Error fetching user profile: "));
        spotify.set_account_admitted(true);
    }
}

TEST_F(MusicPlatformManagerTest, AFailedStoreOfTheConnectionIsReportedAndStillSwitches)
{
    auto manager = make_manager();
    db.server().script("PATCH", "/users/u1/info\\.json", StubAnswer::json(R"({"error": "Permission denied"})", 401));
    manager->_authentication_successful(std::make_shared<SpotifyWebApi>(spotify.issue_token()));
    EXPECT_EQ(boxes.titles(), QStringList{"Spotify Login Error"});
    EXPECT_EQ(boxes.messages()[0].detailed_text, "Permission denied");
    EXPECT_EQ(events, QStringList{"platform spotify"});
    EXPECT_EQ(manager->status_label->text(), "Spotify Status: Connected (Dana)");
}

TEST(MusicPlatformManagerErrors, ClassifiesByTextAndStatus)
{
    using Kind = SpotifyError::Kind;
    const struct {
        SpotifyError error;
        const char* kind;
    } cases[] = {
        {SpotifyError::make(Kind::WebApi, "Check settings on developer.spotify.com/dashboard, the user may not be "
                                          "registered.", 403), "blocked"},
        {SpotifyError::make(Kind::WebApi, "Forbidden", 403), "blocked"},
        {SpotifyError::make(Kind::WebApi, "HTTP 403 from the Web API"), "blocked"},
        {SpotifyError::make(Kind::WebApi, "See Developer.Spotify.com/Dashboard"), "blocked"},
        {SpotifyError::make(Kind::Login, SpotifyPKCEAuth::trial_limited_message()), "blocked"},
        {SpotifyError::make(Kind::Authorization, SpotifyPKCEAuth::denied_message()), "blocked"},
        {SpotifyError::make(Kind::Login, "You are not a TESTER"), "blocked"},
        {SpotifyError::make(Kind::Login, "Spotify authentication failed. No token returned."), "generic"},
        {SpotifyError::make(Kind::Login, "Authentication returned no client. User may have closed the window or "
                                         "failed login."), "generic"},
        {SpotifyError::make(Kind::Transport, "Could not reach the Spotify Web API: Connection refused"), "generic"},
        {SpotifyError::make(Kind::WebApi, "The access token expired", 401), "generic"},
        {SpotifyError{}, "generic"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MusicPlatformManager::_interpret_spotify_error(c.error), c.kind) << c.error.message;
}

TEST_F(MusicPlatformManagerTest, TheRetryDialog)
{
    auto manager = make_manager();
    manager->show_retry_dialog("denied by the user");
    ASSERT_EQ(boxes.messages().size(), 1u);
    const MessageBoxRequest& box = boxes.messages()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, "Spotify Login Failed");
    EXPECT_EQ(box.text, "Spotify login was denied or failed.");
    EXPECT_TRUE(box.informative_text.startsWith("This app is currently in trial mode with limited Spotify access."));
    EXPECT_TRUE(box.informative_text.contains(QString("Please email ") + kSupport + " to request temporary access."));
    EXPECT_TRUE(box.informative_text.endsWith("Restart the app after approval."));
    EXPECT_EQ(box.detailed_text, "denied by the user");
    EXPECT_EQ(box.text_format, Qt::PlainText);
}

TEST_F(MusicPlatformManagerTest, DisconnectingSpotifyRemovesTheStoredPlatform)
{
    auto manager = make_manager();
    manager->connect_to_spotify();
    ASSERT_TRUE(wait_for_event("platform spotify"));
    events.clear();
    // A rewrite of the cache that was cut short left a copy of the token.
    ASSERT_TRUE(interrupt_private_write(cache_file(), R"({"access_token": "copy"})", 5));
    const auto entries = [this] { return std::distance(std::filesystem::directory_iterator(home.path()), {}); };
    const auto before = entries();
    manager->disconnect_from_spotify();

    EXPECT_EQ(events, (QStringList{"spotify_disconnected", "platform null"}));
    EXPECT_EQ(boxes.titles(), QStringList{"Disconnected"});
    EXPECT_EQ(boxes.messages()[0].text, "You have been disconnected from Spotify.");
    EXPECT_FALSE(file_exists(cache_file()));
    EXPECT_EQ(entries(), before - 2) << "the cut write's copy of the token is still there";
    EXPECT_FALSE(manager->spotify_client());
    EXPECT_TRUE(manager->connected_user_display_name().isEmpty());
    EXPECT_FALSE(stored("info").contains("platform"));
    EXPECT_TRUE(stored("info").contains("spotifyDisplayName"));
    EXPECT_EQ(manager->status_label->text(), "No Platform Connected");
    EXPECT_TRUE(manager->login_button->isEnabled());

    // No session now.
    boxes.clear();
    events.clear();
    db.page_writes("users/u1/info/platform", "spotify");
    manager->disconnect_from_spotify();
    EXPECT_EQ(boxes.titles(), QStringList{"No Active Session"});
    EXPECT_EQ(boxes.messages()[0].text, "No Spotify session is currently active.");
    EXPECT_EQ(boxes.messages()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(stored("info/platform"), "spotify");
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(MusicPlatformManagerTest, AppleMusicAlreadyLinkedConnectsWithoutTheDialog)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    auto manager = make_manager();
    size_t boxes_at_switch = 99;
    QObject::connect(manager.get(), &MusicPlatformManager::platform_changed,
                     [&] { boxes_at_switch = boxes.messages().size(); });
    manager->connect_to_apple_music();
    EXPECT_EQ(events, QStringList{"platform apple"});
    EXPECT_EQ(boxes_at_switch, 0u);
    EXPECT_EQ(boxes.titles(), QStringList{"Already Connected"});
    EXPECT_EQ(boxes.messages()[0].text, " Apple Music is already connected.");
    EXPECT_EQ(stored("info/platform"), "apple");
    EXPECT_EQ(manager->status_label->text(), "Apple Music Status: Connected");
    EXPECT_TRUE(urls.urls().isEmpty()) << "no login page";
    EXPECT_TRUE(db.value_at("appleTempToken").is_null()) << "no dialog was built";
}

TEST_F(MusicPlatformManagerTest, AppleMusicConnectsThroughTheLoginDialog)
{
    auto manager = make_manager();
    QTimer::singleShot(300, [this] { db.page_writes("users/u1/appleMusic", {{"userToken", "fresh-token"}}); });
    QTimer::singleShot(kWaitMs, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    manager->connect_to_apple_music();

    EXPECT_EQ(events, QStringList{"platform apple"});
    EXPECT_EQ(boxes.titles(), (QStringList{"Connected", "Connected"}));
    EXPECT_EQ(boxes.messages()[0].text, "Apple Music login successful.");
    EXPECT_EQ(boxes.messages()[1].text, " Apple Music login successful.");
    EXPECT_EQ(stored("info/platform"), "apple");
    ASSERT_EQ(urls.urls().size(), 1);
    EXPECT_EQ(urls.urls()[0].path(), "/music_login.html");
    EXPECT_EQ(manager->status_label->text(), "Apple Music Status: Connected");
    expect_button(manager->disconnect_apple_music_btn, {"Disconnect Apple Music", true, true}, "apple off");
}

TEST_F(MusicPlatformManagerTest, AnUnreadableRecordInTheAppleMusicDialogGoesToTheCrashHandler)
{
    ScopedRunLog run_log;
    auto manager = make_manager();
    db.server().script("GET", "/users/u1\\.json", StubAnswer::dropped());
    db.server().script("GET", "/users/u1/appleMusic\\.json", StubAnswer::dropped());
    QTest::mouseClick(manager->apple_button, Qt::LeftButton);
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "Error checking Apple Music token: "));
    EXPECT_EQ(boxes.titles(), QStringList{"Lumetto crashed"});
    EXPECT_NE(run_log.text().find("[FATAL]"), std::string::npos);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(manager->platform(), "null");
}

TEST_F(MusicPlatformManagerTest, DisconnectingAppleMusicStoresTheTextNull)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    db.page_writes("users/u1/info/platform", "apple");
    auto manager = make_manager();
    boxes.answer(QMessageBox::No);
    manager->handle_disconnect_apple_music();
    EXPECT_EQ(boxes.titles(), QStringList{"Confirm Disconnect"});
    EXPECT_EQ(boxes.messages()[0].text, "Are you sure you want to disconnect Apple Music?");
    EXPECT_EQ(boxes.messages()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(stored("appleMusic/userToken"), "user-token");
    EXPECT_EQ(stored("info/platform"), "apple");
    EXPECT_TRUE(events.isEmpty());

    boxes.clear();
    boxes.answer(QMessageBox::Yes);
    manager->handle_disconnect_apple_music();
    EXPECT_EQ(boxes.titles(), (QStringList{"Confirm Disconnect", "Disconnected"}));
    EXPECT_TRUE(stored("appleMusic").is_null());
    EXPECT_EQ(stored("info/platform"), "null");
    EXPECT_EQ(events, QStringList{"platform null"});
    EXPECT_EQ(manager->platform(), "null");
    EXPECT_EQ(manager->status_label->text(), "No Platform Connected");
}

// --- local music -----------------------------------------------------------------

PlaylistEntry song(const std::string& path, const std::string& name)
{
    return {{"file_path", path}, {"song_name", name}, {"artist_name", "Band"}, {"lyrics", ""}};
}

TEST_F(MusicPlatformManagerTest, BuildsTheLivePlaylistFromTheFile)
{
    auto empty = make_manager();
    EXPECT_EQ(empty->local_playlist()->mediaCount(), 0);
    EXPECT_EQ(empty->local_playlist()->currentIndex(), -1);
    EXPECT_EQ(empty->local_playlist_path().toStdString(), library.file("local_playlist.json"));
    EXPECT_EQ(MusicPlatformManager::get_local_library_dir().toStdString(), library.path());

    const PlaylistData entries{song("/music/a.mp3", "A"), song("/music/gone.mp3", "Gone")};
    ASSERT_EQ(LocalPlaylistFile::save(library.file("local_playlist.json"), entries), "");
    auto manager = make_manager();
    EXPECT_EQ(manager->local_playlist()->data(), entries);
    EXPECT_EQ(manager->local_playlist()->mediaCount(), 2) << "a missing file stays listed";
    EXPECT_EQ(manager->local_playlist()->currentIndex(), 0);
    EXPECT_EQ(manager->local_playlist()->playbackMode(), QMediaPlaylist::Loop);
    EXPECT_EQ(manager->load_local_playlist(), entries);

    // A file that holds something else never keeps the window from opening.
    std::ofstream(library.file("local_playlist.json")) << R"({"songs": []})";
    EXPECT_EQ(make_manager()->local_playlist()->mediaCount(), 0);
    std::ofstream(library.file("local_playlist.json"))
        << R"([{"file_path": "/music/a.mp3", "song_name": "A", "artist_name": "Band", "lyrics": ""}, 42,
              {"file_path": null}])";
    log.clear();
    auto partly = make_manager();
    EXPECT_EQ(partly->local_playlist()->data(), PlaylistData{song("/music/a.mp3", "A")});
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[LocalMusic] Skipped 2 malformed entries"));
}

TEST_F(MusicPlatformManagerTest, ALibraryFolderIsMadeWhereTheSettingPoints)
{
    env.set("LUMETTO_LIBRARY_DIR", library.file("deep/er/lib"));
    EXPECT_EQ(MusicPlatformManager::get_local_library_dir().toStdString(), library.file("deep/er/lib"));
    EXPECT_TRUE(std::filesystem::is_directory(library.file("deep/er/lib")));
}

TEST_F(MusicPlatformManagerTest, SavingWritesTheFileAndUpdatesTheLivePlaylist)
{
    auto manager = make_manager();
    const PlaylistData entries{song("/music/a.mp3", "A"), song("/music/b.mp3", "B")};
    manager->handle_local_playlist_updated(entries);
    EXPECT_EQ(read_file(library.file("local_playlist.json")), LocalPlaylistFile::serialize(entries));
    EXPECT_EQ(manager->local_playlist()->data(), entries);
    EXPECT_EQ(manager->local_playlist()->mediaCount(), 2);
    EXPECT_EQ(manager->local_playlist()->currentIndex(), 0);

    manager->handle_local_playlist_updated({});
    EXPECT_EQ(read_file(library.file("local_playlist.json")), "[]");
    EXPECT_EQ(manager->local_playlist()->mediaCount(), 0);
    EXPECT_TRUE(boxes.messages().empty());
}

TEST_F(MusicPlatformManagerTest, AFailedSaveIsShownAndThePlaylistStillFollows)
{
    auto manager = make_manager();
    std::filesystem::create_directories(library.file("local_playlist.json/blocked"));
    const PlaylistData entries{song("/music/a.mp3", "A")};
    manager->handle_local_playlist_updated(entries);
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages()[0].title, "Error");
    EXPECT_FALSE(boxes.messages()[0].detailed_text.isEmpty());
    EXPECT_EQ(manager->local_playlist()->data(), entries);
}

TEST_F(MusicPlatformManagerTest, LocalConnectAndDisconnectOnlyWhenTheyChangeSomething)
{
    auto manager = make_manager();
    manager->disconnect_from_local_music();
    EXPECT_TRUE(events.isEmpty());
    manager->connect_to_local_music();
    manager->connect_to_local_music();
    EXPECT_EQ(events, QStringList{"platform local"});
    EXPECT_EQ(manager->platform(), "local");
    EXPECT_FALSE(stored("info").contains("platform")) << "local is never stored";
    manager->disconnect_from_local_music();
    EXPECT_EQ(events, (QStringList{"platform local", "platform null"}));
    EXPECT_EQ(manager->status_label->text(), "No Platform Connected");
}

TEST_F(MusicPlatformManagerTest, PlayingARowWithoutAPlayerSaysSo)
{
    auto manager = make_manager();
    manager->_handle_play_row_request(1);
    EXPECT_EQ(events, QStringList{"platform local"});
    EXPECT_TRUE(boxes.messages().empty()) << "the row is played once the switch has been handled";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].title, "Local player not ready");
    EXPECT_EQ(boxes.messages()[0].text, "Open the Local player first so it can handle playback.");
}

// The main window's part, as it is built: after a switch to "local" (its
// slot is queued) it deletes the old player control with deleteLater, builds
// a new one on the live playlist and registers its play_row.
// Rejects a modal dialog still open when the scope is left, so that a
// failed check inside its loop ends the loop instead of leaving it waiting.
auto close_when_left(QDialog* dialog)
{
    return qScopeGuard([guarded = QPointer<QDialog>(dialog)] {
        if (guarded && guarded->isVisible())
            guarded->reject();
    });
}

struct MainWindowStandIn {
    explicit MainWindowStandIn(MusicPlatformManager& manager) : manager(manager)
    {
        QObject::connect(&manager, &MusicPlatformManager::platform_changed, &manager, [this](const QString& platform) {
            if (control)
                control->deleteLater();
            control = nullptr;
            if (platform != "local")
                return;
            control = new LocalMusicControl(this->manager.local_playlist());
            QPointer<LocalMusicControl> guarded = control;
            this->manager.set_play_row_handler([guarded](int row) {
                if (guarded)
                    guarded->play_row(row);
            });
            ++builds;
        }, Qt::QueuedConnection);
    }
    ~MainWindowStandIn() { delete control.data(); }

    MusicPlatformManager& manager;
    QPointer<LocalMusicControl> control;
    int builds = 0;
};

TEST_F(MusicPlatformManagerTest, ADoubleClickInTheDialogConnectsLocalAndPlaysThatRow)
{
    const PlaylistData entries{song(write_tone_wav(home.file("a.wav"), 3000), "A"),
                               song(write_tone_wav(home.file("b.wav"), 3000), "B")};
    ASSERT_EQ(LocalPlaylistFile::save(library.file("local_playlist.json"), entries), "");
    auto manager = make_manager();
    MainWindowStandIn window(*manager);

    std::vector<int> highlighted;
    QTimer::singleShot(0, [&] {
        LocalMusicDialog* dialog = manager->open_dialog();
        const auto end_modal_loop = close_when_left(dialog);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->playlist_screen()->table()->selectionModel()->selectedRows().value(0).row(), 0)
            << "the current song is highlighted";
        ReorderableTable* table = dialog->playlist_screen()->table();
        const QPoint row1 = table->visualItemRect(table->item(1, 1)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row1);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.control && window.control->player()->state() == QMediaPlayer::PlayingState; },
            kWaitMs));
        // The highlight follows the player: the next song.
        window.control->next_button()->click();
        highlighted.push_back(table->selectionModel()->selectedRows().value(0).row());
        dialog->accept();
    });
    manager->open_local_playlist_dialog();

    EXPECT_EQ(events, QStringList{"platform local"});
    EXPECT_EQ(window.builds, 1);
    ASSERT_TRUE(window.control);
    EXPECT_EQ(highlighted, std::vector<int>{0});
    EXPECT_FALSE(manager->open_dialog());
    EXPECT_TRUE(boxes.messages().empty());

    // Switching away and back builds a fresh player on the same playlist.
    manager->disconnect_from_local_music();
    manager->_handle_play_row_request(1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window.builds == 2 && window.control &&
                   window.control->player()->state() == QMediaPlayer::PlayingState;
        },
        kWaitMs));
    EXPECT_EQ(manager->local_playlist()->currentIndex(), 1);
}

TEST_F(MusicPlatformManagerTest, AddingInTheDialogSavesAtOnceAndKeepsThePlayingSong)
{
    const PlaylistData entries{song(write_tone_wav(home.file("a.wav"), 4000), "A")};
    ASSERT_EQ(LocalPlaylistFile::save(library.file("local_playlist.json"), entries), "");
    auto manager = make_manager();
    MainWindowStandIn window(*manager);
    manager->_handle_play_row_request(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.control && window.control->player()->position() > 300; },
                                kWaitMs));
    const qint64 reached = window.control->player()->position();

    const std::string source = write_tone_wav(home.file("new.wav"), 500);
    QTimer::singleShot(0, [&] {
        LocalMusicDialog* dialog = manager->open_dialog();
        const auto end_modal_loop = close_when_left(dialog);
        ASSERT_TRUE(dialog);
        dialog->playlist_screen()->add_button()->click();
        boxes.answer_files({QString::fromStdString(source)});
        dialog->add_music_screen()->browse_button()->click();
        QTest::keyClicks(dialog->add_music_screen()->song_edit(), "New");
        QTest::keyClicks(dialog->add_music_screen()->artist_edit(), "Band");
        dialog->add_music_screen()->add_button()->click();
        dialog->accept();
    });
    manager->open_local_playlist_dialog();

    const PlaylistData saved = LocalPlaylistFile::load(library.file("local_playlist.json"));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].at("file_path"), library.file("songs/new.wav"));
    EXPECT_EQ(manager->local_playlist()->mediaCount(), 2);
    EXPECT_EQ(manager->local_playlist()->data(), saved);
    ASSERT_TRUE(window.control);
    EXPECT_EQ(window.control->player()->state(), QMediaPlayer::PlayingState);
    EXPECT_GT(window.control->player()->position(), reached);
}

} // namespace

#include "MusicPlatformManager_test.moc"
