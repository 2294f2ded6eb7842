#pragma once

#include "Handlers/LocalPlayerSnapshot.h"
#include "UI/PlaybackControls.h"

#include <QMediaPlayer>
#include <QPointer>

#include <memory>

class LocalPlaylist;
class QLabel;
class QMediaPlaylist;
class QPushButton;
class QSlider;

// Playback controls of the local platform: its own media player on the live
// playlist, previous, play, pause and next buttons, a position slider with
// the elapsed time and the duration, and a volume slider.
//
// Everything here belongs to the GUI thread. Readers on other threads (the
// local now-playing source) use the player snapshot instead, which this
// control refreshes whenever the position, the duration, the current
// playlist position or the entry list changes.
class LocalMusicControl : public PlaybackControls {
    Q_OBJECT

public:
    static constexpr int kInitialVolume = 80;
    // How often the player reports its position: the slider moves smoothly
    // and the snapshot is never much behind the player.
    static constexpr int kPositionNotifyMs = 200;

    // The live playlist is shared, not owned, and must outlive the control.
    explicit LocalMusicControl(QMediaPlaylist* live_playlist, QWidget* parent = nullptr);
    // Unbinds the player from the live playlist, so the next control can bind it.
    ~LocalMusicControl() override;

    // Plays that position of the live playlist; out of range does nothing.
    void play_row(int row);
    // The current playlist entry, or an empty map.
    PlaylistEntry get_current_data() const;
    void seek_position(qint64 position_ms);
    // Stops playback and puts the position slider and the elapsed time back
    // to 0, where they stay until playback starts again.
    void stop() override;

    // "mm:ss", or "hh:mm:ss" from one hour on; every field at least two digits.
    static QString ms_to_time(qint64 ms);

    std::shared_ptr<LocalPlayerSnapshot> snapshot() const { return snapshot_; }
    QMediaPlayer* player() const { return player_.get(); }

    QPushButton* previous_button() const { return previous_button_; }
    QPushButton* play_button() const { return play_button_; }
    QPushButton* pause_button() const { return pause_button_; }
    QPushButton* next_button() const { return next_button_; }
    QSlider* position_slider() const { return position_slider_; }
    QSlider* volume_slider() const { return volume_slider_; }
    QLabel* elapsed_label() const { return elapsed_label_; }
    QLabel* duration_label() const { return duration_label_; }

public slots:
    void update_position(qint64 ms);
    void update_duration(qint64 ms);
    void on_state_changed(QMediaPlayer::State state);

private slots:
    void previous();
    void play();
    void pause();
    void next();
    void seek_to_slider();
    void on_media_status_changed(QMediaPlayer::MediaStatus status);
    void on_media_error();
    void refresh_snapshot();

private:
    void build_widgets();
    void bind_player();
    void give_up_playing();

    QPointer<QMediaPlaylist> playlist_;
    QPointer<LocalPlaylist> local_playlist_; // the same object, when it carries entries
    std::unique_ptr<QMediaPlayer> player_;   // made without a parent, as the player of this control alone
    std::shared_ptr<LocalPlayerSnapshot> snapshot_;
    // Media that failed to load one after the other. The player skips to the
    // next song after a failure, so a playlist of files that all fail would
    // keep it going round for ever: after a whole round it gives up, until
    // the user asks for a song again or one loads.
    int failed_in_a_row_ = 0;
    bool given_up_ = false;
    // Set by stop(): positions the player still reports are shown as 0 until it plays again.
    bool held_at_start_ = false;

    QPushButton* previous_button_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QPushButton* pause_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QLabel* elapsed_label_ = nullptr;
    QSlider* position_slider_ = nullptr;
    QLabel* duration_label_ = nullptr;
    QSlider* volume_slider_ = nullptr;
};
