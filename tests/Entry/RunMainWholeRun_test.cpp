// One whole run as a user makes it, in this process: log in against the real
// Firebase Auth emulator, reach the main window through the application
// object, play a song of the local library, press Start and see a picture,
// the prompts and the song appear, press Stop, switch the theme, open the
// profile and close it, and close the main window.
#include "runMain.h"

#include "Authcation/AppleAuth.h"
#include "Authcation/LocalMusicDialog.h"
#include "Authcation/LocalPlaylistFile.h"
#include "Authcation/MusicPlatformManager.h"
#include "Authcation/PlaylistScreen.h"
#include "Authcation/ReorderableTable.h"
#include "Authcation/UserProfile.h"
#include "ChatStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "Core/RunLog.h"
#include "Handlers/Main.h"
#include "Handlers/PromptHandler.h"
#include "Text2ImgStandIn.h"
#include "UI/AppleMusicControl.h"
#include "UI/ControlPanel.h"
#include "UI/GUIHandler.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LocalMusicControl.h"
#include "UI/LoginUI.h"
#include "UI/LyricsManager.h"
#include "UI/NavPanel.h"
#include "UI/PlaybackLayer.h"
#include "UI/RightSidePanel.h"
#include "support/AccountsRig.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TempDir.h"
#include "support/WavFixture.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;

static auto* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

bool pump_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Acts in the next modal dialog that opens, once it is open.
void when_a_dialog_opens(std::function<void(QWidget*)> act)
{
    auto* watcher = new QTimer;
    watcher->setInterval(20);
    QObject::connect(watcher, &QTimer::timeout, [watcher, act] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            watcher->stop();
            watcher->deleteLater();
            act(modal);
        }
    });
    watcher->start();
}

std::string stylesheet(const char* name)
{
    return read_file(NavPanel::stylesheet_folder().toStdString() + "/" + name);
}

class WholeRunTest : public ::testing::Test {
protected:
    WholeRunTest()
    {
        rig.env.set("HOME", home.path());
        rig.env.set("LUMETTO_LIBRARY_DIR", library.path());
        rig.env.set("BACKEND_BASE_URL", rig.backend.base_url());
        rig.env.set("OPENAI_BASE_URL", chat.base_url());
        rig.env.set("CHAT_GPT_KEY", "chat-key-for-the-whole-run");
        rig.env.set("STABLE_DIFF_BASE_URL", images.base_url());
        RunLog::set_path(home.file("lumetto_run.log"));
        RunMain::set_main_window_factory(nullptr);
        const PlaylistEntry song{{"file_path", write_tone_wav(library.file("Tide.wav"), 2000)},
                                 {"song_name", "Tide"},
                                 {"artist_name", "The Harbour"},
                                 {"lyrics", "slow waves on the pier\nlanterns in the fog"}};
        LocalPlaylistFile::save(library.file(LocalPlaylistFile::kFileName), {song});
    }

    // Signs in through the application's login window as a user does; the
    // main window it opens (built once the login's slot has returned), or null.
    GUIHandler* log_in(RunMain& application, const std::string& email, const char* password, int wait_ms)
    {
        LoginUI* login = application.login_window();
        login->show();
        login->email_input->setText(QString::fromStdString(email));
        login->password_input->setText(password);
        login->login_button->click();
        pump_until([&] { return application.main_window() != nullptr; }, wait_ms);
        return qobject_cast<GUIHandler*>(application.main_window());
    }

    int argc_ = 1;
    char name_[8] = "lumetto";
    char* argv_[2] = {name_, nullptr};
    TempDir home;
    TempDir library;
    AccountsRig rig;
    ChatStandIn chat;
    Text2ImgStandIn images;
    DialogRecorder dialogs;
    LogCapture log;
};

} // namespace

TEST_F(WholeRunTest, FromTheLoginToPicturesAndBack)
{
    const std::string email = AccountsRig::email("whole-run");
    const std::string uid = rig.make_user(
        email, "tide-pass-7", true,
        {{"email", email}, {"first_name", "Wren"}, {"user_id", "wren"}, {"info", {{"termsAccepted", true}}}});
    RunMain application(argc_, argv_);
    LoginUI* login = application.login_window();
    GUIHandler* window = log_in(application, email, "tide-pass-7", 10000);
    ASSERT_NE(window, nullptr) << dialogs.titles().join(", ").toStdString();
    EXPECT_EQ(dialogs.titles(), QStringList{"Success"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(login->isVisible());
    EXPECT_EQ(window->user_id.toStdString(), uid);
    EXPECT_EQ(window->api_key, AccountsRig::kKeySlot);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // 90% of the test screen, unless that is below what the layout needs.
        const QRect place = RunMain::main_window_geometry(screen->availableGeometry());
        EXPECT_EQ(window->size(), place.size().expandedTo(window->minimumSize()));
        EXPECT_EQ(window->pos(), place.topLeft());
    }

    // Play the song from the local playlist: that connects the local music.
    when_a_dialog_opens([](QWidget* modal) {
        auto* dialog = qobject_cast<LocalMusicDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        PlaylistScreen* playlist = dialog->playlist_screen();
        playlist->table()->selectRow(0);
        playlist->play_button()->click();
        dialog->reject();
    });
    window->music_platform_manager->local_music_button->click();
    pump_until([&] { return window->main() != nullptr; }, 10000);
    ASSERT_NE(window->main(), nullptr);
    EXPECT_EQ(window->main()->platform, "local");
    auto* player = qobject_cast<LocalMusicControl*>(window->playback_controls());
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(pump_until([&] { return player->player()->state() == QMediaPlayer::PlayingState; }, 10000));

    // Start: within seconds a picture, the prompts and the song.
    window->right_side_panel->start_button->click();
    EXPECT_FALSE(window->right_side_panel->start_button->isEnabled());
    const std::shared_ptr<Main> session = window->main();
    ASSERT_TRUE(pump_until([&] { return window->image_manager->history_size() > 0; }, 60000));
    // The picture comes as soon as it exists; the song and the prompts with the window's poll.
    EXPECT_TRUE(pump_until([&] { return window->control_panel->song_info_label->text().endsWith(">Tide</a>"); },
                           GUIHandler::kPollIntervalMs + 5000));
    const QImage shown = window->image_panel->image_label->pixmap(Qt::ReturnByValue).toImage();
    EXPECT_FALSE(shown.isNull());
    EXPECT_EQ(window->image_manager->picture_at(0).size(), QSize(1024, 720)); // decoded from the service's PNG
    EXPECT_TRUE(window->control_panel->song_info_label->text().endsWith(">Tide</a>"))
        << window->control_panel->song_info_label->text().toStdString();
    EXPECT_TRUE(window->control_panel->artist_bio_label->text().endsWith(">The Harbour</a>"));
    const QString prompts = window->lyrics_manager->lyrics_display->toPlainText();
    EXPECT_TRUE(prompts.startsWith("Prompts for Tide by The Harbour:\n\n")) << prompts.toStdString();
    EXPECT_GT(prompts.size(), 60);

    // Stop.
    window->right_side_panel->stop_button->click();
    EXPECT_TRUE(window->right_side_panel->start_button->isEnabled());
    EXPECT_FALSE(window->update_timer->isActive());
    EXPECT_FALSE(session->running);

    // Switch the theme, and back.
    window->nav_panel->toggle_theme_action->trigger();
    EXPECT_FALSE(window->nav_panel->is_dark_mode());
    EXPECT_EQ(qApp->styleSheet().toStdString(), stylesheet("main-light.css"));
    window->nav_panel->toggle_theme_action->trigger();
    EXPECT_EQ(qApp->styleSheet().toStdString(), stylesheet("main-dark.css"));

    // The profile, read from the user's record, and closed again.
    QString first_name;
    when_a_dialog_opens([&](QWidget* modal) {
        if (auto* profile = qobject_cast<UserProfile*>(modal))
            first_name = profile->first_name_input->text();
        modal->close();
    });
    window->nav_panel->open_profile_action->trigger();
    EXPECT_EQ(first_name, "Wren");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Closing gives the place on the image server back.
    EXPECT_EQ(rig.backend.places_of(uid), 1);
    window->close();
    EXPECT_EQ(rig.backend.places_of(uid), 0);
    EXPECT_FALSE(log.contains("tide-pass-7"));

    ASSERT_TRUE(pump_until([&] { return session->loop_threads() == 0 && session->snapshot_threads() == 0; }, 30000));
    session->prompt_handler->wait_for_follow_ups(20);
    ImageManager::wait_for_fetch_threads(20000);
    qApp->setStyleSheet(QString());
}

// A user whose Apple Music was linked in an earlier run, on a slow day: the
// database answers in about a second and the server assignment in 4.5
// seconds, so the login spends most of its ten seconds. The main window's
// reads get a budget of their own and find the stored platform and the
// user's Apple Music token.
TEST_F(WholeRunTest, ASlowLoginLeavesTheMainWindowItsOwnTimeToFindTheLinkedAppleMusic)
{
    rig.env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example");
    rig.env.set("APPLE_TEAM_ID", "TEAM123456");
    rig.env.set("APPLE_KEY_ID", "KEY7654321");
    rig.env.set("APPLE_PRIVATE_KEY_PATH", home.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
    AppleAuth::set_overrides_for_testing(home.file("dev_token_cache.json"),
                                         std::make_shared<ManualTimeSource>(1'700'000'000.0));
    PlaybackLayer::set_listener_port_for_testing(0);
    AppleAuth{}; // an earlier run left its developer token on disk and in the database

    const std::string email = AccountsRig::email("slow-day");
    rig.make_user(email, "slow-pass-3", true,
                  {{"email", email},
                   {"user_id", "sol"},
                   {"info", {{"termsAccepted", true}, {"platform", "apple"}}},
                   {"appleMusic", {{"userToken", "music-user-token-3"}}}});
    rig.database.server().set_latency_ms(1000);
    rig.backend.server().script(
        "POST", "/assignServer",
        StubAnswer::delayed(4500, StubAnswer::json(R"({"server_id": "server-a", "api_key": "STABLE_DIFF_KEY_A"})")));
    RunMain application(argc_, argv_);
    GUIHandler* window = log_in(application, email, "slow-pass-3", 20000);
    ASSERT_EQ(dialogs.titles(), QStringList{"Success"});
    ASSERT_NE(window, nullptr);

    EXPECT_FALSE(log.contains(Log::Channel::Diagnostic, "Error loading user platform"));
    EXPECT_FALSE(log.contains(Log::Channel::Diagnostic, "Error checking Apple token"));
    EXPECT_EQ(window->platform, "apple");
    ASSERT_NE(window->main(), nullptr);
    EXPECT_EQ(window->main()->platform, "apple");
    EXPECT_NE(qobject_cast<AppleMusicControl*>(window->playback_controls()), nullptr);

    // Start runs: no "Not Authenticated".
    rig.database.server().set_latency_ms(0);
    window->right_side_panel->start_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Success"});
    EXPECT_FALSE(window->right_side_panel->start_button->isEnabled());
    const std::shared_ptr<Main> session = window->main();
    window->right_side_panel->stop_button->click();
    window->teardown_playback_layer();
    EXPECT_TRUE(pump_until([&] { return session->loop_threads() == 0 && session->snapshot_threads() == 0; }, 30000));
    EXPECT_FALSE(log.contains("music-user-token-3"));
    PlaybackLayer::set_listener_port_for_testing(-1);
    AppleAuth::set_overrides_for_testing({}, nullptr);
    qApp->setStyleSheet(QString());
}
