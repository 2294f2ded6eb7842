#include "UI/GUIHandler.h"

#include "MainWindowRig.h"
#include "UI/AppleMusicControl.h"
#include "UI/ControlPanel.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LocalMusicControl.h"
#include "UI/LyricsManager.h"
#include "UI/NavPanel.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/RightSidePanel.h"
#include "UI/userPromptManger.h"
#include "Handlers/AppleMusicSocketListener.h"
#include "Handlers/BackendWorker.h"
#include "support/InterruptedWrite.h"
#include "support/PeriodicCallClock.h"
#include "support/QtPrinters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <fstream>

using main_window_rig::MainWindowRig;
using main_window_rig::flush_deferred_deletes;
using main_window_rig::pump_until;
using nlohmann::json;

namespace {

const std::string kUserPath = std::string("users/") + MainWindowRig::kUser;

bool start_enabled(GUIHandler& window) { return window.right_side_panel->start_button->isEnabled(); }
bool stop_enabled(GUIHandler& window) { return window.right_side_panel->stop_button->isEnabled(); }

const char* controls_kind(GUIHandler& window)
{
    QWidget* controls = window.control_panel->mounted_widget();
    if (!controls)
        return "";
    if (qobject_cast<PlaybackControlsManager*>(controls))
        return "spotify";
    if (qobject_cast<AppleMusicControl*>(controls))
        return "apple";
    if (qobject_cast<LocalMusicControl*>(controls))
        return "local";
    return "other";
}

bool running(const std::shared_ptr<Main>& session)
{
    return session && session->running && session->loop_threads() == 1 && session->snapshot_threads() == 1;
}

class GUIHandlerTest : public ::testing::Test {
protected:
    // A running local session with a picture on screen, prompts listed and the song shown.
    GUIHandler& window_showing_a_local_song()
    {
        rig.add_song("Night Drive", "The Lanterns", "city lights\nempty roads");
        GUIHandler& window = rig.open();
        rig.connect_local_music(window);
        rig.start(window);
        const std::shared_ptr<Main> session = window.main();
        EXPECT_TRUE(pump_until([&] { return !session->urlList().empty(); }, 30000));
        window.update_song_info();
        EXPECT_TRUE(pump_until([&] { return window.image_manager->history_size() > 0; }));
        return window;
    }

    MainWindowRig rig;
};

} // namespace

TEST_F(GUIHandlerTest, BuildsTheWindowWithItsPanelsAndNoLayer)
{
    GUIHandler& window = rig.open();

    EXPECT_EQ(window.windowTitle(), "Lumetto");
    EXPECT_EQ(window.geometry(), QRect(150, 100, 1024, 700));
    EXPECT_TRUE(window.nav_panel->is_dark_mode());
    QStringList styles;
    for (int i = 0; i < window.right_side_panel->prompt_list->count(); ++i)
        styles << window.right_side_panel->prompt_list->item(i)->text();
    EXPECT_EQ(styles, (QStringList{"AI", "Cartoon", "Psychedelic", "Anime", "Realistic", "Sad", "Happy", "Dreamy",
                                   "Fantasy", "Surreal", "Minimalist", "Vintage", "Comic", "Outdoors", "Love",
                                   "Nightmare"}));
    // The catalogue's own order: each name selects the style of its number.
    for (int i = 0; i < styles.size(); ++i)
        EXPECT_EQ(PromptType::instance().number_of(styles[i].toStdString()), i + 1) << styles[i].toStdString();
    emit window.right_side_panel->prompt_selected("Nightmare");
    EXPECT_EQ(PromptType::instance().getCurPromp(), "Nightmare");
    rig.dialogs.answer_font(std::nullopt);
    window.right_side_panel->change_font_button->click();
    EXPECT_EQ(rig.dialogs.font_dialogs().size(), 1u);
    EXPECT_EQ(window.image_panel->image_label->text(), "No Image");
    EXPECT_EQ(window.control_panel->song_info_label->text(), "Current Song Info: None");
    EXPECT_TRUE(window.control_panel->song_info_label->openExternalLinks());
    EXPECT_TRUE(window.control_panel->artist_bio_label->openExternalLinks());
    EXPECT_EQ(window.lyrics_manager->lyrics_display->toPlainText(), "Show Prompts mode activated.");
    EXPECT_EQ(window.update_timer->interval(), GUIHandler::kPollIntervalMs);
    EXPECT_FALSE(window.update_timer->isActive());
    EXPECT_TRUE(start_enabled(window));
    EXPECT_FALSE(stop_enabled(window));
    EXPECT_EQ(window.platform, "null");
    EXPECT_EQ(window.main(), nullptr);
    EXPECT_STREQ(controls_kind(window), "");
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: No recognized platform for playback controls: null"));
}

TEST_F(GUIHandlerTest, TheStoredPlatformDecidesTheLayerAndWhatStartDoes)
{
    struct Case {
        const char* what;
        json info_platform;   // null: absent
        json apple_token;     // null: absent
        const char* platform;
        const char* layer;    // the session's platform and the controls; "" for no layer
        const char* refusal;  // the Not Authenticated text; "" when Start runs
    };
    const Case cases[] = {
        {"nothing stored", nullptr, nullptr, "null", "", "Please connect a music platform account before starting."},
        {"Spotify stored", "spotify", nullptr, "spotify", "", "Please connect Spotify account before starting."},
        {"Apple Music with a token", "apple", "user-token", "apple", "apple", ""},
        {"Apple Music without a token", "apple", nullptr, "apple", "", "Please connect Apple Music account before starting."},
        {"Apple Music with an empty token", "apple", "", "apple", "", "Please connect Apple Music account before starting."},
        {"a value of no platform", "deezer", nullptr, "deezer", "", "Please connect a music platform account before starting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.store(kUserPath + "/info/platform", c.info_platform);
        rig.store(kUserPath + "/appleMusic", c.apple_token.is_null() ? json() : json{{"userToken", c.apple_token}});
        rig.dialogs.clear();
        GUIHandler& window = rig.open();

        EXPECT_EQ(window.platform, c.platform);
        EXPECT_STREQ(controls_kind(window), c.layer);
        EXPECT_EQ(window.main() ? window.main()->platform : std::string(), c.layer);
        rig.start(window);
        if (*c.refusal) {
            ASSERT_EQ(rig.dialogs.titles(), QStringList{"Not Authenticated"});
            EXPECT_EQ(rig.dialogs.messages()[0].icon, QMessageBox::Warning);
            EXPECT_EQ(rig.dialogs.messages()[0].text, c.refusal);
            EXPECT_TRUE(start_enabled(window));
            EXPECT_FALSE(stop_enabled(window));
            EXPECT_FALSE(window.update_timer->isActive());
        } else {
            EXPECT_TRUE(rig.dialogs.titles().isEmpty()) << rig.dialogs.titles().join(", ").toStdString();
            EXPECT_FALSE(start_enabled(window));
            EXPECT_TRUE(stop_enabled(window));
            EXPECT_TRUE(window.update_timer->isActive());
            EXPECT_TRUE(pump_until([&] { return running(window.main()); }));
        }
        window.stop_backend();
    }
}

TEST_F(GUIHandlerTest, ConstructionDeletesTheSpotifyTokenCache)
{
    const std::string cache = rig.home.write(".spotify_cache", R"({"access_token": "old"})");
    // A write of the cache that a kill -9 cut short in an earlier run.
    ASSERT_TRUE(interrupt_private_write(cache, R"({"access_token": "newer"})", 10));
    const auto entries = [this] { return std::distance(std::filesystem::directory_iterator(rig.home.path()), {}); };
    const auto before = entries();
    rig.open();
    EXPECT_FALSE(file_exists(cache));
    EXPECT_EQ(entries(), before - 2) << "the interrupted write's copy is still there";
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: Spotify cache cleared at startup."));

    rig.log.clear();
    rig.open();
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: No Spotify cache found at startup."));
}

TEST_F(GUIHandlerTest, AFailedReadOfTheStoredPlatformCountsAsNullUntilStartReadsItAgain)
{
    rig.store(kUserPath + "/info/platform", "apple");
    rig.db.page_writes(kUserPath + "/appleMusic", {{"userToken", "linked-in-an-earlier-run"}});
    // Both reads of the construction fail; later ones succeed.
    for (int read = 0; read < 2; ++read)
        rig.db.server().script("GET", ".*/info/platform\\.json", StubAnswer::json(R"({"error": "boom"})", 500));
    GUIHandler& window = rig.open();
    EXPECT_EQ(window.platform, "null");
    EXPECT_EQ(window.main(), nullptr);
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "ERROR: Error loading user platform: "));

    // The failure was no stored value: Start reads the platform again and runs.
    rig.start(window);
    EXPECT_TRUE(rig.dialogs.titles().isEmpty()) << rig.dialogs.titles().join(", ").toStdString();
    EXPECT_EQ(window.platform, "apple");
    ASSERT_NE(window.main(), nullptr);
    EXPECT_EQ(window.main()->platform, "apple");
    EXPECT_FALSE(start_enabled(window));
}

TEST_F(GUIHandlerTest, AnAppleMusicTokenWrittenAfterConstructionLetsStartBuildTheSession)
{
    rig.store(kUserPath + "/info/platform", "apple");
    GUIHandler& window = rig.open();
    ASSERT_EQ(window.main(), nullptr);
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: Apple Music token missing. Skipping AppleMusicControl display."));

    rig.db.page_writes(kUserPath + "/appleMusic", {{"userToken", "written-by-the-login-page"}});
    rig.start(window);
    EXPECT_TRUE(rig.dialogs.titles().isEmpty());
    ASSERT_NE(window.main(), nullptr);
    EXPECT_EQ(window.main()->platform, "apple");
    EXPECT_STREQ(controls_kind(window), "apple");
    ASSERT_NE(window.playback_layer->apple_socket_listener(), nullptr);
    EXPECT_TRUE(window.playback_layer->apple_socket_listener()->wait_until_listening(10000));
    EXPECT_TRUE(pump_until([&] { return running(window.main()); }));
    EXPECT_FALSE(start_enabled(window));
    EXPECT_FALSE(rig.log.contains("written-by-the-login-page"));
}

// The poll of an Apple Music session reads the database on the GUI thread.
// While the database does not answer, each poll gives up after about a
// second and the polls move apart (10, 20, 30 s); an answer brings back the
// five seconds.
TEST_F(GUIHandlerTest, AHungDatabaseMovesThePollsApartUntilItAnswersAgain)
{
    rig.store(kUserPath + "/info/platform", "apple");
    rig.db.page_writes(kUserPath + "/appleMusic", {{"userToken", "linked"}});
    rig.db.page_writes(kUserPath + "/player/apple/nowPlaying",
                       {{"track", {{"id", "am-1"}, {"name", "Harbour Lights"}, {"artist", "The Piers"}}}});
    PeriodicCallClock clock;
    GUIHandler& window = rig.open();
    ASSERT_NE(window.main(), nullptr);
    window.update_timer->start(GUIHandler::kPollIntervalMs);
    const std::string now_playing = "/" + kUserPath + "/player/apple/nowPlaying.json";
    rig.db.server().set_latency_ms(60000);

    std::vector<int> intervals;
    for (int poll = 0; poll < 4; ++poll) {
        window.update_song_info();
        intervals.push_back(window.update_timer->interval());
        clock.wait_for_tick(*window.update_timer);
    }
    EXPECT_EQ(intervals, (std::vector<int>{10000, 20000, 30000, 30000}));
    EXPECT_EQ(rig.db.server().count("GET", now_playing), 4u);
    EXPECT_EQ(window.control_panel->song_info_label->text(), "Current Song Info: None");

    rig.db.server().set_latency_ms(0);
    window.update_song_info();
    EXPECT_EQ(window.update_timer->interval(), GUIHandler::kPollIntervalMs);
    EXPECT_TRUE(window.control_panel->song_info_label->text().endsWith(">Harbour Lights</a>"));
    window.update_timer->stop();
}

// With Spotify, the playback-state tick and the song poll both ask the Web
// API on the GUI thread. When it hangs, a time-out of either rests it for
// both: the window waits out one time-out per rest, not one per timer.
TEST_F(GUIHandlerTest, AHungWebApiCostsTheWindowOneTimeOutPerRest)
{
    rig.spotify.play(SpotifyStandIn::track("t1", "Harbour Lights", 240000), 1000);
    PeriodicCallClock clock;
    GUIHandler& window = rig.open();
    rig.connect_spotify(window);
    auto* controls = qobject_cast<PlaybackControlsManager*>(window.playback_controls());
    ASSERT_NE(controls, nullptr);
    window.update_timer->start(GUIHandler::kPollIntervalMs);
    const auto web_api_calls = [&] { return rig.spotify.api().requests().size(); };
    rig.spotify.api().set_latency_ms(60000);

    size_t calls = web_api_calls();
    controls->update_progress(); // times out: the Web API rests 2 s
    EXPECT_EQ(web_api_calls(), calls + 1);
    window.update_song_info();
    EXPECT_EQ(web_api_calls(), calls + 1) << "the poll does not ask a resting Web API";
    EXPECT_EQ(window.update_timer->interval(), GUIHandler::kPollIntervalMs);

    clock.wait_for_tick(*controls->timer());
    window.update_song_info(); // the rest is over: the poll asks, and times out too
    EXPECT_EQ(web_api_calls(), calls + 2);
    EXPECT_EQ(window.update_timer->interval(), 10000);
    controls->update_progress();
    EXPECT_EQ(web_api_calls(), calls + 2) << "the tick does not ask it either";
    EXPECT_EQ(controls->timer()->interval(), 10000);
    EXPECT_EQ(controls->web_api_service()->stalls(), 2);

    rig.spotify.api().set_latency_ms(0);
    clock.wait_for_tick(*controls->timer());
    controls->update_progress();
    EXPECT_EQ(controls->timer()->interval(), 1000);
    window.update_song_info();
    EXPECT_EQ(window.update_timer->interval(), GUIHandler::kPollIntervalMs);
    EXPECT_TRUE(window.control_panel->song_info_label->text().endsWith(">Harbour Lights</a>"));
    window.update_timer->stop();
}

TEST_F(GUIHandlerTest, StartStopStartReusesTheSessionAndStartsItsLoopsOnce)
{
    rig.add_song("Night Drive", "The Lanterns");
    GUIHandler& window = rig.open();
    rig.connect_local_music(window);
    const std::shared_ptr<Main> session = window.main();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->platform, "local");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.start(window);
        EXPECT_EQ(window.main(), session);
        // Each Start's worker thread ends at once, and the window forgets it.
        EXPECT_TRUE(pump_until([&] { return window.playback_layer->backend_thread() == nullptr; }));
        // The threads of the run before end; one loop and one snapshot task remain.
        EXPECT_TRUE(pump_until([&] { return running(session); }, 30000));
        QTest::qWait(1500);
        EXPECT_EQ(session->loop_threads(), 1);
        EXPECT_EQ(session->snapshot_threads(), 1);

        window.stop_backend();
        EXPECT_TRUE(start_enabled(window));
        EXPECT_FALSE(stop_enabled(window));
        EXPECT_FALSE(window.update_timer->isActive());
        EXPECT_FALSE(session->running);
        EXPECT_EQ(window.main(), session);
        EXPECT_STREQ(controls_kind(window), "local");
    }
    EXPECT_TRUE(pump_until([&] { return session->loop_threads() == 0 && session->snapshot_threads() == 0; }));
}

TEST_F(GUIHandlerTest, APollShowsTheSongWithItsLinksThePromptsAndThePicture)
{
    GUIHandler& window = window_showing_a_local_song();
    const std::shared_ptr<Main> session = window.main();
    const QString file = QUrl::fromLocalFile(QString::fromStdString(rig.library.file("Night Drive.wav"))).toString(QUrl::FullyEncoded);

    EXPECT_EQ(window.control_panel->song_info_label->text(), "<a href=\"" + file + "\">Night Drive</a>");
    EXPECT_EQ(window.control_panel->artist_bio_label->text(), "<a href=\"" + file + "\">The Lanterns</a>");
    const QString prompts = window.lyrics_manager->lyrics_display->toPlainText();
    EXPECT_TRUE(prompts.startsWith("Prompts for Night Drive by The Lanterns:")) << prompts.toStdString();
    EXPECT_NE(window.image_panel->image_label->pixmap(Qt::ReturnByValue).toImage(), QImage());
    EXPECT_EQ(window.image_manager->picture_at(0).size(), QSize(1024, 720));

    // The link names the song's file in the library, to open in its default application.
    EXPECT_EQ(QUrl(file).toLocalFile().toStdString(), rig.library.file("Night Drive.wav"));

    // A later poll brings the next picture; "Previous" steps back to the first.
    ASSERT_TRUE(pump_until([&] { return session->urlList().size() >= 2; }, 30000));
    window.update_song_info();
    ASSERT_TRUE(pump_until([&] { return window.image_manager->history_size() == 2; }));
    EXPECT_EQ(window.image_manager->current_picture_index(), 1);
    window.image_panel->prev_image_button->click();
    EXPECT_EQ(window.image_manager->current_picture_index(), 0);
    window.image_panel->next_image_button->click();
    EXPECT_EQ(window.image_manager->current_picture_index(), 1);

    // F shows the picture full screen, and F again closes the viewer.
    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(window.image_manager->viewer(), nullptr);
    QTest::keyClick(&window, Qt::Key_F);
    ASSERT_NE(window.image_manager->viewer(), nullptr);
    QTest::keyClick(&window, Qt::Key_F);
    flush_deferred_deletes();
    EXPECT_EQ(window.image_manager->viewer(), nullptr);

    // Feedback reaches the session and the poll's log.
    window.user_prompt_manager->feedback_input->setPlainText("more rain");
    window.user_prompt_manager->submit_feedback();
    window.update_song_info();
    EXPECT_EQ(window.feedback_list, std::vector<std::string>{"more rain"});
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: User Feedback: ['more rain']"));
}

TEST_F(GUIHandlerTest, EveryPictureTheSessionMakesIsShownWithoutWaitingForThePoll)
{
    rig.add_song("Night Drive", "The Lanterns", "city lights\nempty roads");
    GUIHandler& window = rig.open();
    rig.connect_local_music(window);
    rig.start(window);
    window.update_timer->stop(); // no poll: only the session's word brings the pictures
    const std::shared_ptr<Main> session = window.main();

    ASSERT_TRUE(pump_until([&] { return window.image_manager->history_size() >= 3; }, 30000));
    const std::vector<std::string> issued = rig.images.issued_addresses();
    ASSERT_GE(issued.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(window.image_manager->url_at(i), issued[static_cast<size_t>(i)]) << i;
        const std::vector<std::string> prompt = session->prompts_of({issued[static_cast<size_t>(i)]});
        EXPECT_FALSE(prompt[0].empty()) << i;
        EXPECT_EQ(window.image_manager->prompt_at(i).toStdString(), prompt[0]) << i;
    }
    EXPECT_FALSE(window.image_panel->image_label->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(window.image_manager->current_picture_index(), window.image_manager->history_size() - 1);
    EXPECT_EQ(window.control_panel->song_info_label->text(), "Current Song Info: None"); // the poll's part
}

TEST_F(GUIHandlerTest, SongLinksEscapeNamesAndAddresses)
{
    struct Case {
        QString name, url, expected;
    };
    const Case cases[] = {
        {"Blue in Green", "", "Blue in Green"},
        {"Rock & <Roll>", "", "Rock &amp; &lt;Roll&gt;"},
        {"Blue", "https://open.spotify.com/track/1", "<a href=\"https://open.spotify.com/track/1\">Blue</a>"},
        {"A\"B", "https://x.test/?a=1&b=\"2\"", "<a href=\"https://x.test/?a=1&amp;b=&quot;2&quot;\">A&quot;B</a>"},
        {"Song", "/music/My Song.wav", "<a href=\"file:///music/My%20Song.wav\">Song</a>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GUIHandler::song_link(c.name, c.url), c.expected) << c.name.toStdString();
}

TEST_F(GUIHandlerTest, APollWithoutASongChangesNothingOnScreen)
{
    rig.spotify.set_nothing_playing();
    GUIHandler& window = rig.open();
    rig.connect_spotify(window);
    rig.start(window);
    ASSERT_TRUE(window.update_timer->isActive());
    rig.log.clear();

    window.update_song_info();
    EXPECT_EQ(window.control_panel->song_info_label->text(), "Current Song Info: None");
    EXPECT_EQ(window.control_panel->artist_bio_label->text(), "Artist Bio: None");
    EXPECT_EQ(window.lyrics_manager->lyrics_display->toPlainText(), "Show Prompts mode activated.");
    EXPECT_EQ(window.image_manager->history_size(), 0);
    EXPECT_EQ(window.image_manager->fetches_in_flight(), 0);
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic,
                                 "INFO: No current song yet (socket may not have sent data)."));

    // A Spotify track gives links to its Spotify pages.
    rig.spotify.play(SpotifyStandIn::track("t1", "Blue & Green", 215400, "Miles <Davis>"), 61000);
    window.update_song_info();
    EXPECT_EQ(window.control_panel->song_info_label->text(),
              "<a href=\"https://open.spotify.com/track/t1\">Blue &amp; Green</a>");
    EXPECT_TRUE(window.control_panel->artist_bio_label->text().endsWith(">Miles &lt;Davis&gt;</a>"))
        << window.control_panel->artist_bio_label->text().toStdString();
    // The loop may already have published its "no song" line, so the view
    // shows either the loading line or that history, headed by the new song.
    EXPECT_THAT(window.lyrics_manager->lyrics_display->toPlainText().toStdString(),
                ::testing::AnyOf(::testing::Eq("Loading Prompts for: Blue & Green by Miles <Davis>"),
                                 ::testing::StartsWith("Prompts for Blue & Green by Miles <Davis>:")));
}

TEST_F(GUIHandlerTest, APlatformChangeWhileRunningStopsAndBuildsTheNewLayer)
{
    GUIHandler& window = window_showing_a_local_song();
    const std::shared_ptr<Main> local = window.main();
    const QString song_text = window.control_panel->song_info_label->text();
    const QString prompts = window.lyrics_manager->lyrics_display->toPlainText();
    ASSERT_FALSE(start_enabled(window));

    rig.dialogs.clear();
    rig.connect_spotify(window);
    EXPECT_FALSE(local->running);
    EXPECT_TRUE(pump_until([&] { return local->loop_threads() == 0; }, 30000));
    ASSERT_NE(window.main(), nullptr);
    EXPECT_NE(window.main(), local);
    EXPECT_EQ(window.main()->platform, "spotify");
    EXPECT_STREQ(controls_kind(window), "spotify");
    EXPECT_TRUE(static_cast<PlaybackControlsManager*>(window.playback_controls())->updates_active());
    EXPECT_EQ(window.platform, "spotify");
    EXPECT_EQ(window.connected_spotify_user, "Dana");
    EXPECT_EQ(rig.dialogs.titles(), QStringList{"Spotify Connected"});
    EXPECT_EQ(rig.dialogs.messages()[0].text, "Connected to Spotify as Dana.");
    EXPECT_TRUE(start_enabled(window));
    EXPECT_FALSE(stop_enabled(window));
    EXPECT_FALSE(window.update_timer->isActive());
    // What was on screen stays.
    EXPECT_EQ(window.image_manager->history_size(), 1);
    EXPECT_EQ(window.control_panel->song_info_label->text(), song_text);
    EXPECT_EQ(window.lyrics_manager->lyrics_display->toPlainText(), prompts);
    flush_deferred_deletes();
    EXPECT_EQ(window.findChildren<LocalMusicControl*>().size(), 0);

    // To Apple Music: the listener comes up and both song texts read a dash.
    rig.switch_platform(window, "apple");
    EXPECT_EQ(window.main()->platform, "apple");
    EXPECT_STREQ(controls_kind(window), "apple");
    EXPECT_EQ(window.control_panel->song_info_label->text(), "—");
    EXPECT_EQ(window.control_panel->artist_bio_label->text(), "—");
    ASSERT_NE(window.playback_layer->apple_socket_listener(), nullptr);
    EXPECT_TRUE(window.playback_layer->apple_socket_listener()->is_running());

    // To nothing: no layer, the listener stopped.
    const std::shared_ptr<AppleMusicSocketListener> listener = window.playback_layer->apple_socket_listener();
    rig.switch_platform(window, "null");
    EXPECT_EQ(window.main(), nullptr);
    EXPECT_STREQ(controls_kind(window), "");
    EXPECT_EQ(window.playback_layer->apple_socket_listener(), nullptr);
    EXPECT_FALSE(listener->is_running());
    EXPECT_EQ(window.image_manager->history_size(), 1);
}

TEST_F(GUIHandlerTest, ConnectingSpotifyBuildsItsLayerWhateverTheStoredPlatformReads)
{
    struct Case {
        const char* what;
        json stored_before; // what info/platform holds when recording the connection fails
        bool write_fails;
        bool read_fails;
        QString box_title;
        QString box_text;
    };
    const Case cases[] = {
        {"recorded", nullptr, false, false, "Spotify Connected", "Connected to Spotify as Dana."},
        {"nothing recorded", nullptr, true, false, "No Platform Connected",
         "You're not currently connected to any music platform."},
        {"Apple Music left over", "apple", true, false, "Apple Music Connected", "Connected to Apple Music."},
        {"an unknown value", "<tidal>", true, false, "Unknown Platform", "The value '<tidal>' is not recognized."},
        // A read that fails tells nothing of what is stored: the connection itself is held.
        {"the stored value unread", nullptr, false, true, "Spotify Connected", "Connected to Spotify as Dana."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.store(kUserPath + "/info/platform", nullptr);
        GUIHandler& window = rig.open();
        rig.store(kUserPath + "/info/platform", c.stored_before);
        if (c.write_fails)
            rig.db.server().script("PATCH", ".*/info\\.json", StubAnswer::json(R"({"error": "boom"})", 500));
        if (c.read_fails)
            rig.db.server().script("GET", ".*/info/platform\\.json", StubAnswer::json(R"({"error": "boom"})", 500));
        rig.dialogs.clear();

        rig.connect_spotify(window);
        const QStringList titles = rig.dialogs.titles();
        ASSERT_FALSE(titles.isEmpty());
        EXPECT_EQ(titles.back(), c.box_title) << titles.join(", ").toStdString();
        EXPECT_EQ(rig.dialogs.messages().back().text, c.box_text);
        EXPECT_EQ(window.platform, "spotify"); // the change's own value wins in the end
        ASSERT_NE(window.main(), nullptr);
        EXPECT_EQ(window.main()->platform, "spotify");
        EXPECT_STREQ(controls_kind(window), "spotify");
        EXPECT_NE(window.spotify_client, nullptr);
        window.teardown_playback_layer();
    }
}

// The success step of a Spotify login may spend most of its budget: a slow
// profile call, then the record's write and the reflection's read on a slow
// database. The window's connection steps run afterwards with their own.
TEST_F(GUIHandlerTest, SpotifyConnectionStepsAfterASlowProfileCallReadTheStoredPlatform)
{
    GUIHandler& window = rig.open();
    rig.spotify.api().script("GET", "/v1/me",
                             StubAnswer::delayed(4900, StubAnswer::json(R"({"display_name": "Dana", "id": "dana"})")));
    rig.db.server().set_latency_ms(2000);
    rig.connect_spotify(window);
    rig.db.server().set_latency_ms(0);

    EXPECT_EQ(rig.dialogs.titles(), QStringList{"Spotify Connected"});
    EXPECT_FALSE(rig.log.contains(Log::Channel::Diagnostic, "Could not read user platform info"));
    EXPECT_EQ(window.platform, "spotify");
    ASSERT_NE(window.main(), nullptr);
    EXPECT_EQ(window.main()->platform, "spotify");
}

TEST_F(GUIHandlerTest, ASpotifyDisconnectWhileRunningEmptiesTheControlsSlot)
{
    GUIHandler& window = rig.open();
    rig.connect_spotify(window);
    rig.start(window);
    const std::shared_ptr<Main> session = window.main();
    ASSERT_TRUE(pump_until([&] { return running(session); }));
    rig.home.write(".spotify_cache", "{}");
    rig.dialogs.clear();

    window.music_platform_manager->disconnect_from_spotify();
    main_window_rig::deliver_queued_calls();
    EXPECT_EQ(rig.dialogs.titles(), QStringList{"Disconnected"});
    EXPECT_FALSE(session->running);
    EXPECT_EQ(window.main(), nullptr);
    EXPECT_EQ(window.spotify_client, nullptr);
    EXPECT_EQ(window.control_panel->mounted_widget(), nullptr);
    EXPECT_TRUE(start_enabled(window));
    EXPECT_FALSE(stop_enabled(window));
    EXPECT_FALSE(window.update_timer->isActive());
    EXPECT_EQ(window.platform, "null");
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "INFO: Playback controls removed after Spotify disconnect."));

    rig.dialogs.clear();
    window.start_backend();
    EXPECT_EQ(rig.dialogs.titles(), QStringList{"Not Authenticated"});
}

// Start, Stop and a teardown reach the mounted controls whatever their
// platform: the Spotify controls' updates follow Start and Stop and end with
// the teardown, and the local player stops when its layer goes, before the
// controls themselves are disposed of.
TEST_F(GUIHandlerTest, TheMountedControlsFollowStartStopAndTheTeardown)
{
    rig.add_song("Night Drive", "The Lanterns");
    GUIHandler& window = rig.open();
    rig.connect_spotify(window);
    const QPointer<PlaybackControlsManager> spotify = qobject_cast<PlaybackControlsManager*>(window.playback_controls());
    ASSERT_NE(spotify, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        window.stop_backend();
        EXPECT_FALSE(spotify->updates_active());
        rig.start(window);
        EXPECT_TRUE(spotify->updates_active());
    }
    rig.switch_platform(window, "local");
    ASSERT_FALSE(spotify.isNull()); // disposed of once the event is over
    EXPECT_FALSE(spotify->updates_active());
    EXPECT_EQ(window.control_panel->mounted_widget(), window.playback_controls());
    flush_deferred_deletes();
    EXPECT_TRUE(spotify.isNull());

    const QPointer<LocalMusicControl> local = qobject_cast<LocalMusicControl*>(window.playback_controls());
    ASSERT_NE(local, nullptr);
    local->play_row(0);
    ASSERT_TRUE(pump_until([&] { return local->position_slider()->value() > 200; }, 10000));
    rig.switch_platform(window, "null");
    ASSERT_FALSE(local.isNull());
    EXPECT_EQ(local->position_slider()->value(), 0);
    flush_deferred_deletes();
    EXPECT_TRUE(local.isNull());
    EXPECT_EQ(window.playback_controls(), nullptr);
}

TEST_F(GUIHandlerTest, ABackendErrorIsShownAndChangesNothing)
{
    GUIHandler& window = rig.open();
    rig.connect_spotify(window);
    rig.start(window);
    rig.dialogs.clear();

    const QString text = BackendWorker::error_text("Cannot start <threads>", "  #0 Main::run()");
    emit window.playback_layer->backend_error(text);
    ASSERT_EQ(rig.dialogs.titles(), QStringList{"Backend Error"});
    const MessageBoxRequest& box = rig.dialogs.messages()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.text_format, Qt::PlainText);
    EXPECT_TRUE(rig.log.contains(Log::Channel::Diagnostic, "ERROR: Backend error: Cannot start <threads>"));
    EXPECT_FALSE(start_enabled(window));
    EXPECT_TRUE(stop_enabled(window));
    EXPECT_TRUE(window.update_timer->isActive());
}

TEST_F(GUIHandlerTest, CloseGivesThePlaceBackOnceAndWithinItsTimeWhenTheServiceIsSilent)
{
    GUIHandler& window = rig.open();
    window.show();
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(rig.backend.server().count("POST", "/decrementServerUser"), 1u);
    EXPECT_EQ(json::parse(rig.backend.server().requests("POST", "/decrementServerUser")[0].body),
              json({{"userId", MainWindowRig::kUser}}));
    window.close();
    EXPECT_EQ(rig.backend.server().count("POST", "/decrementServerUser"), 1u);

    rig.backend.fail_releases(BackendStandIn::ReleaseFault::NoAnswer);
    GUIHandler& silent = rig.open();
    silent.show();
    QElapsedTimer clock;
    clock.start();
    silent.close();
    EXPECT_LT(clock.elapsed(), 6500);
    EXPECT_FALSE(silent.isVisible());
    bool printed = false;
    for (const std::string& line : rig.log.stdout_lines())
        printed |= line.rfind("Error calling decrementServerUser:", 0) == 0;
    EXPECT_TRUE(printed);
}
