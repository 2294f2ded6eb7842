#pragma once

// The outside world of a main window under test: the Realtime Database
// stand-in (the users tree), the chat and text-to-image stand-ins, the
// Spotify stand-in and the backend stand-in (the user-count release), a
// temporary home and music library, an Apple Music signing key, and the
// dialog facade's recorder. Windows are made by the rig, which ends their
// sessions' threads at the end, so nothing keeps calling the stand-ins.

#include "Authcation/AppleAuth.h"
#include "Authcation/LocalPlaylistFile.h"
#include "Authcation/MusicPlatformManager.h"
#include "Authcation/SpotifyWebApi.h"
#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "Handlers/Main.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "SpotifyStandIn.h"
#include "Text2ImgStandIn.h"
#include "UI/GUIHandler.h"
#include "UI/ImageManager.h"
#include "UI/PlaybackLayer.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/UrlRecorder.h"
#include "support/WavFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace main_window_rig {

// Runs the event loop until `condition` holds; false after `timeout_ms`.
inline bool pump_until(const std::function<bool()>& condition, int timeout_ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs the calls queued on the GUI thread so far, as the event loop would
// once the current action has returned: the main window's rebuild after a
// platform change, for one.
inline void deliver_queued_calls()
{
    QApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Lets deferred deletions (disposed controls, finished worker threads) happen.
inline void flush_deferred_deletes()
{
    for (int i = 0; i < 3; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

class MainWindowRig {
public:
    static constexpr const char* kUser = "u1";
    static constexpr const char* kSlot = "LUMETTO_TEST_WINDOW_SD_SLOT";

    MainWindowRig()
    {
        env.set("HOME", home.path());
        env.set("LUMETTO_LIBRARY_DIR", library.path());
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "chat-key-for-window-tests");
        env.set("STABLE_DIFF_BASE_URL", images.base_url());
        env.set(kSlot, "sd-key-for-window-tests");
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        env.set("SERVER_ASSIGNMENT_URL", backend.base_url());
        env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example");
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", home.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
        AppleAuth::set_overrides_for_testing(home.file("dev_token_cache.json"),
                                             std::make_shared<ManualTimeSource>(1'700'000'000.0));
        // The player page's port may be taken by another program.
        PlaybackLayer::set_listener_port_for_testing(0);
        spotify.set_profile({{"display_name", "Dana"}, {"id", "dana"}});
        db.page_writes(std::string("users/") + kUser, {{"email", "dana@example.com"}, {"info", {{"termsAccepted", true}}}});
        PromptType::instance().select_prompt_type(1);
    }

    ~MainWindowRig()
    {
        for (auto& window : windows_)
            window->teardown_playback_layer();
        windows_.clear();
        flush_deferred_deletes();
        end_sessions();
        ImageManager::wait_for_fetch_threads(20000);
        PlaybackLayer::set_listener_port_for_testing(-1);
        AppleAuth::set_overrides_for_testing({}, nullptr);
        PromptType::instance().select_prompt_type(1);
        qApp->setStyleSheet(QString());
    }

    MainWindowRig(const MainWindowRig&) = delete;
    MainWindowRig& operator=(const MainWindowRig&) = delete;

    // A main window for the user, as the application object builds it (not shown).
    GUIHandler& open(const std::string& uid = kUser)
    {
        windows_.push_back(std::make_unique<GUIHandler>(QString::fromStdString(uid), kSlot));
        return *windows_.back();
    }

    // Presses Start; the session it runs is ended at the end of the test.
    void start(GUIHandler& window)
    {
        window.start_backend();
        watch(window.main());
    }
    void watch(const std::shared_ptr<Main>& session)
    {
        if (session)
            sessions_.push_back(session);
    }

    // A song in the library and the playlist file: a short WAV and its entry.
    void add_song(const std::string& name, const std::string& artist, const std::string& lyrics = {})
    {
        PlaylistEntry entry{{"file_path", write_tone_wav(library.file(name + ".wav"), 1500)},
                            {"song_name", name},
                            {"artist_name", artist},
                            {"lyrics", lyrics}};
        playlist_.push_back(entry);
        LocalPlaylistFile::save(library.file(LocalPlaylistFile::kFileName), playlist_);
    }

    std::shared_ptr<SpotifyWebApi> spotify_client() { return std::make_shared<SpotifyWebApi>(spotify.issue_token()); }

    // The platform manager's success step after a Spotify login in the
    // browser, and the main window's rebuild that follows it.
    void connect_spotify(GUIHandler& window)
    {
        window.music_platform_manager->_authentication_successful(spotify_client());
        deliver_queued_calls();
    }
    // A switch of the platform manager, and the main window's rebuild that follows it.
    void switch_platform(GUIHandler& window, const QString& platform)
    {
        window.music_platform_manager->_set_platform(platform);
        deliver_queued_calls();
    }
    void connect_local_music(GUIHandler& window)
    {
        window.music_platform_manager->connect_to_local_music();
        deliver_queued_calls();
    }

    void store(const std::string& path, const nlohmann::json& value) { db.standin().put(path, value); }

    // Waits until every session started here has no thread left.
    void end_sessions()
    {
        for (const auto& session : sessions_) {
            session->stop_all_threads();
            session->prompt_handler->stop();
            pump_until([&] { return session->loop_threads() == 0 && session->snapshot_threads() == 0; }, 30000);
            session->prompt_handler->wait_for_follow_ups(20);
        }
        sessions_.clear();
    }

    TempDir home;
    TempDir library;
    EnvGuard env;
    AppleTestDatabase db;
    ChatStandIn chat;
    Text2ImgStandIn images;
    SpotifyStandIn spotify{"client-id", "client-secret", "http://127.0.0.1:5000/callback"};
    BackendStandIn backend;
    DialogRecorder dialogs;
    UrlRecorder urls;
    LogCapture log;

private:
    std::vector<std::unique_ptr<GUIHandler>> windows_;
    std::vector<std::shared_ptr<Main>> sessions_;
    PlaylistData playlist_;
};

} // namespace main_window_rig
