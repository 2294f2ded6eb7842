#pragma once

#include "Core/PeriodicCall.h"
#include "UI/PlaybackControls.h"

#include <memory>

class Main;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QVBoxLayout;
class SpotifyWebApi;

// Previous, play, pause and next buttons and a position slider for Spotify
// playback, kept up to date by asking for the playback state once a second
// while updates are on. Everything runs on the GUI thread, and each Web API
// call holds it until it returns: a button's call as long as a user action
// may take, a tick's call about a second, with the ticks backing off while
// the Web API does not answer (see PeriodicCall).
class PlaybackControlsManager : public PlaybackControls {
    Q_OBJECT

public:
    explicit PlaybackControlsManager(std::shared_ptr<Main> main = nullptr,
                                     std::shared_ptr<SpotifyWebApi> spotify_client = nullptr,
                                     QWidget* parent = nullptr);
    ~PlaybackControlsManager() override;

    void set_spotify_client(std::shared_ptr<SpotifyWebApi> client);
    void activate_updates() override;
    void deactivate_updates() override;
    void update_song_labels(const QString& song_name, const QString& artist_name, const QString& song_url,
                            const QString& artist_url);

    bool playing() const { return is_playing; }
    bool seeking() const { return is_seeking; }
    bool updates_active() const { return active; }

    QPushButton* previous_button() const { return prev_button_; }
    QPushButton* play_button() const { return play_button_; }
    QPushButton* pause_button() const { return pause_button_; }
    QPushButton* next_button() const { return next_button_; }
    QSlider* slider() const { return progress_bar; }
    QLabel* current_time_label() const { return current_time_label_; }
    QLabel* duration_label() const { return duration_label_; }
    QLabel* song_label() const { return song_label_; }
    QLabel* artist_label() const { return artist_label_; }
    QTimer* timer() const { return update_timer; }
    // How the Web API has answered the ticks lately; other periodic calls
    // to it (the main window's song poll) share its rest.
    std::shared_ptr<PeriodicCall::Service> web_api_service() const { return web_api_; }
    std::shared_ptr<PeriodicCall::Service> polled_service() const override { return web_api_; }

    // Whole seconds as minutes, a colon and two digits of seconds: 0:00, 1:01, 66:40.
    static QString format_time(long long milliseconds);

public slots:
    // One tick of the progress update.
    void update_progress();

private slots:
    void previous_track();
    void play();
    void pause();
    void next_track();
    void slider_pressed();
    void slider_released();

private:
    void set_playing(bool playing);

    std::shared_ptr<Main> main;
    std::shared_ptr<SpotifyWebApi> spotify_client;
    bool is_playing = false;
    bool is_seeking = false;
    bool active = false;
    QTimer* update_timer = nullptr;
    std::unique_ptr<PeriodicCall> progress_call_;
    const std::shared_ptr<PeriodicCall::Service> web_api_ = std::make_shared<PeriodicCall::Service>();

    QVBoxLayout* layout_ = nullptr;
    QPushButton* prev_button_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QPushButton* pause_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QSlider* progress_bar = nullptr;
    QLabel* current_time_label_ = nullptr;
    QLabel* duration_label_ = nullptr;
    QLabel* song_label_ = nullptr;
    QLabel* artist_label_ = nullptr;
};
