#include "UI/PlaybackLayer.h"

#include "Authcation/LocalPlaylist.h"
#include "Authcation/MusicPlatformManager.h"
#include "Core/CrashReporter.h"
#include "Core/GuiThreadCalls.h"
#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "Core/TimeSource.h"
#include "Handlers/AppleMusicSocketListener.h"
#include "Handlers/BackendWorker.h"
#include "Handlers/Main.h"
#include "Handlers/PromptHandler.h"
#include "UI/AppleMusicControl.h"
#include "UI/ControlPanel.h"
#include "UI/LocalMusicControl.h"
#include "UI/PlaybackControlsManager.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <exception>
#include <stdexcept>

namespace {

std::atomic<int>& listener_port()
{
    static std::atomic<int> port{AppleMusicSocketListener::kDefaultPort};
    return port;
}

// Guarded by its own mutex: a shared_ptr is not atomic.
struct SessionTime {
    std::mutex mutex;
    std::shared_ptr<TimeSource> time;
};

SessionTime& session_time()
{
    static SessionTime instance;
    return instance;
}

std::shared_ptr<TimeSource> time_for_new_session()
{
    SessionTime& chosen = session_time();
    std::lock_guard<std::mutex> lock(chosen.mutex);
    return chosen.time ? chosen.time : TimeSource::system();
}

std::string failure_text()
{
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

PlaybackLayer::PlaybackLayer(const QString& user_id, const QString& api_key, std::shared_ptr<FeedbackProvider> feedback,
                             ControlPanel* control_panel, MusicPlatformManager* platform_manager, QTimer* update_timer,
                             int poll_interval_ms, QObject* parent)
    : QObject(parent), user_id_(user_id), api_key_(api_key.toStdString()), feedback_(std::move(feedback)),
      control_panel_(control_panel), platform_manager_(platform_manager), update_timer_(update_timer),
      poll_interval_ms_(poll_interval_ms)
{
}

PlaybackLayer::~PlaybackLayer()
{
    // A thread object destroyed while it runs ends the process.
    quit_backend_thread();
}

void PlaybackLayer::set_listener_port_for_testing(int port)
{
    listener_port() = port < 0 ? AppleMusicSocketListener::kDefaultPort : port;
}

void PlaybackLayer::set_session_time_for_testing(std::shared_ptr<TimeSource> time)
{
    SessionTime& chosen = session_time();
    std::lock_guard<std::mutex> lock(chosen.mutex);
    chosen.time = std::move(time);
}

std::shared_ptr<PeriodicCall::Service> PlaybackLayer::polled_service() const
{
    if (playback_controls_)
        if (std::shared_ptr<PeriodicCall::Service> service = playback_controls_->polled_service())
            return service;
    return polled_service_;
}

std::shared_ptr<Main> PlaybackLayer::make_session(const std::string& platform, SessionClient client)
{
    polled_service_ = std::make_shared<PeriodicCall::Service>();
    auto session = std::make_shared<Main>(std::move(client), feedback_, user_id_.toStdString(), api_key_, platform,
                                          time_for_new_session());
    // Runs on the loop's thread; the signal goes out on the GUI thread, for
    // the layer's current session only.
    session->set_picture_listener([layer = std::weak_ptr<PlaybackLayer*>(alive_),
                                   sender = std::weak_ptr<Main>(session)](const std::string& address,
                                                                          const std::string& prompt) {
        GuiThreadCalls::post([layer, sender, address, prompt] {
            const std::shared_ptr<PlaybackLayer*> alive = layer.lock();
            const std::shared_ptr<Main> from = sender.lock();
            if (alive && from && from == (*alive)->main_)
                emit (*alive)->picture_added(QString::fromStdString(address), QString::fromStdString(prompt));
        });
    });
    return session;
}

// --- the builders ----------------------------------------------------------------

void PlaybackLayer::initialize_main_with_spotify(const std::shared_ptr<SpotifyWebApi>& spotify_client)
{
    if (!spotify_client) {
        Log::warning("initialize_main_with_spotify called without a spotify_client");
        return;
    }
    main_ = make_session("spotify", spotify_client);
    Log::info("Main initialized with Spotify client.");
    try {
        dispose_of_controls();
        auto* controls = new PlaybackControlsManager(main_, spotify_client);
        mount(controls);
        controls->activate_updates();
    } catch (...) {
        Log::error("Failed to build Spotify playback controls: " + CrashReporter::current_exception_report());
    }
}

void PlaybackLayer::initialize_main_with_apple_music()
{
    if (!apple_socket_listener_) {
        apple_socket_listener_ = std::make_shared<AppleMusicSocketListener>(listener_port().load());
        apple_socket_listener_->start();
    }
    main_ = make_session("apple", apple_socket_listener_);
    Log::info("Main initialized with Apple Music client.");
    mount_apple_music_control();
}

void PlaybackLayer::mount_apple_music_control()
{
    mount(new AppleMusicControl(user_id_));
}

void PlaybackLayer::initialize_main_with_local_music()
{
    dispose_of_controls();
    auto* controls = new LocalMusicControl(platform_manager_->local_playlist());
    // The handler may outlive the control, which teardown disposes of.
    const QPointer<LocalMusicControl> player(controls);
    platform_manager_->set_play_row_handler([player](int row) {
        if (player)
            player->play_row(row);
    });
    plays_rows_ = controls;
    mount(controls);
    main_ = make_session("local", controls->snapshot());
    Log::info("Main initialized with Local Music.");
}

void PlaybackLayer::mount(PlaybackControls* controls)
{
    if (controls != playback_controls_)
        dispose_of_controls();
    control_panel_->insert_playback_controls(controls);
    playback_controls_ = controls;
}

void PlaybackLayer::dispose_of_controls()
{
    PlaybackControls* controls = playback_controls_.data();
    playback_controls_.clear();
    if (!controls)
        return;
    if (control_panel_->mounted_widget() == controls)
        control_panel_->insert_playback_controls(nullptr);
    // A handler may still be running on it: it goes once the event is over.
    controls->deleteLater();
}

// --- Start and Stop ----------------------------------------------------------------

bool PlaybackLayer::start()
{
    if (!main_)
        return false;
    main_->running = true;
    main_->prompt_handler->start();

    auto* worker = new BackendWorker(main_);
    auto* thread = ThreadEntry::event_loop("backend worker");
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &BackendWorker::run);
    connect(worker, &BackendWorker::finished, thread, &QThread::quit);
    connect(worker, &BackendWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(worker, &BackendWorker::error, this, &PlaybackLayer::backend_error, Qt::QueuedConnection);
    backend_thread_ = thread;

    if (playback_controls_)
        playback_controls_->activate_updates();
    thread->start();
    update_timer_->start(poll_interval_ms_);
    return true;
}

void PlaybackLayer::stop()
{
    try {
        if (playback_controls_)
            playback_controls_->deactivate_updates();
        if (main_) {
            main_->stop_all_threads();
            main_->prompt_handler->stop();
        }
        if (update_timer_->isActive())
            update_timer_->stop();
        quit_backend_thread();
        // Stopped, but kept: a later Start does not start it again.
        if (apple_socket_listener_)
            apple_socket_listener_->stop();
        backend_thread_.clear();
    } catch (...) {
        Log::error("Error during backend shutdown: " + failure_text());
    }
}

void PlaybackLayer::quit_backend_thread()
{
    if (backend_thread_ && backend_thread_->isRunning()) {
        backend_thread_->quit();
        backend_thread_->wait(kThreadWaitMs);
    }
}

// --- teardown --------------------------------------------------------------------

void PlaybackLayer::teardown()
{
    teardown_controls();
    teardown_session();
    stop_timer_and_thread();
    teardown_listener();
}

void PlaybackLayer::teardown_controls()
{
    try {
        PlaybackControls* controls = playback_controls_.data();
        if (!controls)
            return;
        controls->deactivate_updates();
        controls->stop();
        if (controls == plays_rows_)
            platform_manager_->set_play_row_handler(nullptr);
        dispose_of_controls();
    } catch (...) {
        Log::error("Playback controls teardown error: " + failure_text());
    }
}

void PlaybackLayer::teardown_session()
{
    if (main_) {
        try {
            main_->stop_all_threads();
            main_->prompt_handler->stop();
        } catch (...) {
            // Nothing to add: the session is let go all the same.
        }
    }
    forget_session();
}

void PlaybackLayer::stop_timer_and_thread()
{
    try {
        if (update_timer_->isActive())
            update_timer_->stop();
        quit_backend_thread();
        backend_thread_.clear();
    } catch (...) {
        Log::error("Thread/timer teardown error: " + failure_text());
    }
}

void PlaybackLayer::teardown_listener()
{
    try {
        if (apple_socket_listener_) {
            apple_socket_listener_->stop();
            apple_socket_listener_.reset();
        }
    } catch (...) {
        Log::error("Apple socket teardown error: " + failure_text());
    }
}

void PlaybackLayer::remove_controls_after_spotify_disconnect()
{
    if (!playback_controls_)
        return;
    dispose_of_controls();
    Log::info("Playback controls removed after Spotify disconnect.");
}

void PlaybackLayer::forget_session()
{
    // Its threads hold it until they have ended.
    main_.reset();
}
