#include "Authcation/MusicPlatformManagerRig.h"

namespace {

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
    db.server().script("GET", "/users/u1/appleMusic/userToken\\.json", StubAnswer::dropped());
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
