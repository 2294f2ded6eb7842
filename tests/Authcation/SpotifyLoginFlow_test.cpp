#include "Authcation/MusicPlatformManagerRig.h"

namespace {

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

} // namespace
