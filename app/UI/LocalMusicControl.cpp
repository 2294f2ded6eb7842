#include "UI/LocalMusicControl.h"

#include "Authcation/LocalPlaylist.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlaylist>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

int slider_value(qint64 ms)
{
    return static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX));
}

QString two_digits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

LocalMusicControl::LocalMusicControl(QMediaPlaylist* live_playlist, QWidget* parent)
    : PlaybackControls(parent), playlist_(live_playlist), local_playlist_(qobject_cast<LocalPlaylist*>(live_playlist)),
      player_(std::make_unique<QMediaPlayer>(nullptr, QMediaPlayer::StreamPlayback)),
      snapshot_(std::make_shared<LocalPlayerSnapshot>())
{
    player_->setVolume(kInitialVolume);
    player_->setNotifyInterval(kPositionNotifyMs);
    build_widgets();

    connect(player_.get(), &QMediaPlayer::positionChanged, this, &LocalMusicControl::update_position);
    connect(player_.get(), &QMediaPlayer::durationChanged, this, &LocalMusicControl::update_duration);
    connect(player_.get(), &QMediaPlayer::stateChanged, this, &LocalMusicControl::on_state_changed);
    connect(player_.get(), &QMediaPlayer::mediaStatusChanged, this, &LocalMusicControl::on_media_status_changed);
    connect(player_.get(), QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), this,
            &LocalMusicControl::on_media_error);
    connect(position_slider_, &QSlider::sliderReleased, this, &LocalMusicControl::seek_to_slider);
    connect(volume_slider_, &QSlider::valueChanged, player_.get(), &QMediaPlayer::setVolume);
    connect(previous_button_, &QPushButton::clicked, this, &LocalMusicControl::previous);
    connect(play_button_, &QPushButton::clicked, this, &LocalMusicControl::play);
    connect(pause_button_, &QPushButton::clicked, this, &LocalMusicControl::pause);
    connect(next_button_, &QPushButton::clicked, this, &LocalMusicControl::next);
    if (playlist_)
        connect(playlist_, &QMediaPlaylist::currentIndexChanged, this, &LocalMusicControl::refresh_snapshot);
    if (local_playlist_)
        connect(local_playlist_, &LocalPlaylist::data_changed, this, &LocalMusicControl::refresh_snapshot);
    bind_player();
    refresh_snapshot();
}

LocalMusicControl::~LocalMusicControl()
{
    // Nothing may reach the half-destroyed widgets while the player lets go.
    player_->disconnect(this);
    if (playlist_)
        playlist_->disconnect(this);
    player_->stop();
    // A control built before this one was deleted holds the playlist by now.
    if (playlist_ && playlist_->mediaObject() == player_.get())
        player_->setPlaylist(nullptr);
}

void LocalMusicControl::build_widgets()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* buttons = new QHBoxLayout();
    previous_button_ = new QPushButton(QStringLiteral("⏮"), this);
    play_button_ = new QPushButton(QStringLiteral("▶"), this);
    pause_button_ = new QPushButton(QStringLiteral("⏸"), this);
    next_button_ = new QPushButton(QStringLiteral("⏭"), this);
    for (QPushButton* button : {previous_button_, play_button_, pause_button_, next_button_})
        buttons->addWidget(button);
    play_button_->setEnabled(true);
    pause_button_->setEnabled(false);
    layout->addLayout(buttons);

    auto* progress = new QHBoxLayout();
    elapsed_label_ = new QLabel(QStringLiteral("00:00"), this);
    position_slider_ = new QSlider(Qt::Horizontal, this);
    position_slider_->setRange(0, 0);
    duration_label_ = new QLabel(QStringLiteral("00:00"), this);
    volume_slider_ = new QSlider(Qt::Horizontal, this);
    volume_slider_->setRange(0, 100);
    volume_slider_->setValue(player_->volume());
    progress->addWidget(elapsed_label_);
    progress->addWidget(position_slider_, 10);
    progress->addWidget(duration_label_);
    progress->addWidget(volume_slider_);
    layout->addLayout(progress);
}

void LocalMusicControl::bind_player()
{
    if (!playlist_)
        return;
    // Binding moves the playlist to its first position; the current position
    // belongs to the playlist and survives a change of player.
    const int current = playlist_->currentIndex();
    player_->setPlaylist(playlist_);
    if (playlist_->currentIndex() != current)
        playlist_->setCurrentIndex(current);
}

void LocalMusicControl::play_row(int row)
{
    if (!playlist_ || row < 0 || row >= playlist_->mediaCount())
        return;
    failed_in_a_row_ = 0;
    given_up_ = false;
    playlist_->setCurrentIndex(row);
    player_->play();
}

PlaylistEntry LocalMusicControl::get_current_data() const
{
    if (!playlist_ || !local_playlist_)
        return {};
    const int position = playlist_->currentIndex();
    const PlaylistData& entries = local_playlist_->data();
    if (position < 0 || position >= static_cast<int>(entries.size()))
        return {};
    return entries[static_cast<size_t>(position)];
}

void LocalMusicControl::seek_position(qint64 position_ms)
{
    player_->setPosition(position_ms);
}

void LocalMusicControl::stop()
{
    player_->stop();
    // The player may still report the position it had when it stopped; the
    // slider stays at 0 until playback starts again.
    held_at_start_ = true;
    update_position(0);
}

QString LocalMusicControl::ms_to_time(qint64 ms)
{
    const qint64 total_seconds = std::max<qint64>(ms, 0) / 1000;
    const qint64 seconds = total_seconds % 60;
    const qint64 total_minutes = total_seconds / 60;
    const qint64 minutes = total_minutes % 60;
    const qint64 hours = total_minutes / 60;
    if (hours > 0)
        return two_digits(hours) + ':' + two_digits(minutes) + ':' + two_digits(seconds);
    return two_digits(minutes) + ':' + two_digits(seconds);
}

void LocalMusicControl::update_position(qint64 ms)
{
    if (held_at_start_)
        ms = 0;
    // The handle stays where the user holds it until released.
    if (!position_slider_->isSliderDown())
        position_slider_->setValue(slider_value(ms));
    elapsed_label_->setText(ms_to_time(ms));
    refresh_snapshot();
}

void LocalMusicControl::update_duration(qint64 ms)
{
    position_slider_->setRange(0, slider_value(ms));
    // Positions reported before the duration was known were held at 0.
    if (!position_slider_->isSliderDown())
        position_slider_->setValue(held_at_start_ ? 0 : slider_value(player_->position()));
    duration_label_->setText(ms_to_time(ms));
    refresh_snapshot();
}

void LocalMusicControl::on_state_changed(QMediaPlayer::State state)
{
    const bool playing = state == QMediaPlayer::PlayingState;
    if (playing)
        held_at_start_ = false;
    play_button_->setEnabled(!playing);
    pause_button_->setEnabled(playing);
}

void LocalMusicControl::previous()
{
    given_up_ = false;
    if (playlist_)
        playlist_->previous();
}

void LocalMusicControl::play()
{
    if (player_->mediaStatus() == QMediaPlayer::NoMedia)
        return;
    failed_in_a_row_ = 0;
    given_up_ = false;
    player_->play();
}

void LocalMusicControl::pause()
{
    player_->pause();
}

void LocalMusicControl::next()
{
    given_up_ = false;
    if (playlist_)
        playlist_->next();
}

void LocalMusicControl::seek_to_slider()
{
    player_->setPosition(position_slider_->value());
}

void LocalMusicControl::on_media_status_changed(QMediaPlayer::MediaStatus status)
{
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
        status == QMediaPlayer::BufferedMedia) {
        failed_in_a_row_ = 0;
        given_up_ = false;
    }
}

void LocalMusicControl::on_media_error()
{
    if (!playlist_)
        return;
    if (!given_up_ && ++failed_in_a_row_ < playlist_->mediaCount())
        return;
    given_up_ = true;
    // The player moves on to the next song right after this signal; the
    // stop comes once it has.
    QMetaObject::invokeMethod(this, &LocalMusicControl::give_up_playing, Qt::QueuedConnection);
}

void LocalMusicControl::give_up_playing()
{
    if (!given_up_ || !playlist_)
        return;
    failed_in_a_row_ = 0;
    player_->stop();
    playlist_->setCurrentIndex(-1);
}

void LocalMusicControl::refresh_snapshot()
{
    LocalPlayerSnapshot::State state;
    state.current_index = playlist_ ? playlist_->currentIndex() : -1;
    state.entry = get_current_data();
    state.position_ms = std::max<qint64>(player_->position(), 0);
    state.duration_ms = std::max<qint64>(player_->duration(), 0);
    snapshot_->set(std::move(state));
}
