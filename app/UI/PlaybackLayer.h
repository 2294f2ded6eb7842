#pragma once

#include "Core/PeriodicCall.h"
#include "Handlers/SessionClient.h"
#include "UI/PlaybackControls.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <memory>
#include <string>

class AppleMusicSocketListener;
class ControlPanel;
class FeedbackProvider;
class Main;
class MusicPlatformManager;
class QTimer;
class QWidget;
class SpotifyWebApi;
class TimeSource;

// The main window's playback layer: the generation session of the active
// platform, that platform's playback controls mounted in the control panel,
// for Apple Music the local now-playing listener, and while a Start is under
// way the backend worker's short-lived thread. The window decides when to
// build, start, stop and tear down; this class knows how.
//
// Everything here runs on the GUI thread. A session the layer lets go lives on
// with its own threads until they have ended; it is never waited for.
class PlaybackLayer : public QObject {
    Q_OBJECT

public:
    // How long Stop and teardown wait for the worker's thread, which only
    // starts two threads and ends.
    static constexpr int kThreadWaitMs = 5000;

    // `update_timer` is the window's poll timer, which Start starts at the
    // window's `poll_interval_ms` (a back-off may have lengthened it since)
    // and Stop and teardown stop.
    PlaybackLayer(const QString& user_id, const QString& api_key, std::shared_ptr<FeedbackProvider> feedback,
                  ControlPanel* control_panel, MusicPlatformManager* platform_manager, QTimer* update_timer,
                  int poll_interval_ms, QObject* parent = nullptr);
    ~PlaybackLayer() override;

    // The three builders.
    void initialize_main_with_spotify(const std::shared_ptr<SpotifyWebApi>& spotify_client);
    void initialize_main_with_apple_music();
    void initialize_main_with_local_music();
    // A freshly built Apple Music control in place of the mounted controls.
    void mount_apple_music_control();

    // Starts the session's loop, its two threads through a BackendWorker on a
    // new thread, the controls' updates and the poll timer. False, doing
    // nothing, when there is no session.
    bool start();
    // Ends generation and the poll; the session and the controls stay. A
    // failure is logged and skips the steps after it.
    void stop();
    // Controls, session, timer and thread, listener: each group runs even when
    // an earlier one failed. Leaves the window's other state alone.
    void teardown();
    // Takes the controls out of the panel and disposes of them (a Spotify
    // disconnect); logs when there were any.
    void remove_controls_after_spotify_disconnect();
    void forget_session();

    std::shared_ptr<Main> main() const { return main_; }
    // The service the session's now-playing source asks, as the window's
    // song poll meets it (shared with the Spotify controls' ticks).
    std::shared_ptr<PeriodicCall::Service> polled_service() const;
    PlaybackControls* playback_controls() const { return playback_controls_.data(); }
    std::shared_ptr<AppleMusicSocketListener> apple_socket_listener() const { return apple_socket_listener_; }
    // The worker's thread while a Start is under way, else null.
    QThread* backend_thread() const { return backend_thread_.data(); }

    // The listener's port for layers built afterwards (0: any free port);
    // a negative value restores the Apple Music player page's port.
    static void set_listener_port_for_testing(int port);
    // The clock of sessions built afterwards (null: the real clock), so a
    // long session can run on a faster one.
    static void set_session_time_for_testing(std::shared_ptr<TimeSource> time);

signals:
    // The backend worker's error text, on the GUI thread.
    void backend_error(const QString& message);
    // The current session's loop added a picture address (queued from the
    // loop's thread); its snapshot already holds it.
    void picture_added(const QString& address, const QString& prompt);

private:
    std::shared_ptr<Main> make_session(const std::string& platform, SessionClient client);
    // Mounts `controls` in the panel, disposing of the controls mounted before.
    void mount(PlaybackControls* controls);
    // Takes the mounted controls out of the panel and disposes of them.
    void dispose_of_controls();
    void teardown_controls();
    void teardown_session();
    void stop_timer_and_thread();
    void teardown_listener();
    void quit_backend_thread();

    const QString user_id_;
    const std::string api_key_;
    const std::shared_ptr<FeedbackProvider> feedback_;
    ControlPanel* const control_panel_;
    MusicPlatformManager* const platform_manager_;
    QTimer* const update_timer_;
    const int poll_interval_ms_;

    std::shared_ptr<Main> main_;
    // Lets a call queued by a session's thread find out whether the layer is still there.
    const std::shared_ptr<PlaybackLayer*> alive_ = std::make_shared<PlaybackLayer*>(this);
    // Built afresh with each session: a new platform is another service.
    std::shared_ptr<PeriodicCall::Service> polled_service_ = std::make_shared<PeriodicCall::Service>();
    QPointer<PlaybackControls> playback_controls_;
    // The controls that play the platform manager's rows (the local player's).
    QPointer<PlaybackControls> plays_rows_;
    std::shared_ptr<AppleMusicSocketListener> apple_socket_listener_;
    QPointer<QThread> backend_thread_;
};
