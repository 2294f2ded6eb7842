#include "UI/PlaybackControlsManager.h"

#include "Authcation/SpotifyWebApi.h"
#include "Core/Log.h"
#include "Core/UserActionDeadline.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

constexpr int kUpdatePeriodMs = 1000;

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whole number of milliseconds from the playback state; absent or null reads as 0.
long long milliseconds(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw StateError(std::string("the playback state's ") + key + " is not a number");
    const double value = it->get<double>();
    if (!(value > -1e15 && value < 1e15))
        throw StateError(std::string("the playback state's ") + key + " is out of range");
    return static_cast<long long>(value);
}

QString link(const QString& url, const QString& text)
{
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

} // namespace

PlaybackControlsManager::PlaybackControlsManager(std::shared_ptr<Main> main,
                                                 std::shared_ptr<SpotifyWebApi> spotify_client, QWidget* parent)
    : PlaybackControls(parent), main(std::move(main)), spotify_client(std::move(spotify_client))
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);

    auto* buttons = new QHBoxLayout();
    prev_button_ = new QPushButton(QStringLiteral("⏮"), this);
    play_button_ = new QPushButton(QStringLiteral("▶"), this);
    pause_button_ = new QPushButton(QStringLiteral("⏸"), this);
    next_button_ = new QPushButton(QStringLiteral("⏭"), this);
    for (QPushButton* button : {prev_button_, play_button_, pause_button_, next_button_})
        buttons->addWidget(button);
    play_button_->setEnabled(true);
    pause_button_->setEnabled(false);
    layout_->addLayout(buttons);

    auto* progress = new QHBoxLayout();
    current_time_label_ = new QLabel(QStringLiteral("0:00"), this);
    progress_bar = new QSlider(Qt::Horizontal, this);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    duration_label_ = new QLabel(QStringLiteral("0:00"), this);
    progress->addWidget(current_time_label_);
    progress->addWidget(progress_bar);
    progress->addWidget(duration_label_);
    layout_->addLayout(progress);

    connect(prev_button_, &QPushButton::clicked, this, &PlaybackControlsManager::previous_track);
    connect(play_button_, &QPushButton::clicked, this, &PlaybackControlsManager::play);
    connect(pause_button_, &QPushButton::clicked, this, &PlaybackControlsManager::pause);
    connect(next_button_, &QPushButton::clicked, this, &PlaybackControlsManager::next_track);
    // Only the handle seeks: clicks on the groove, keys and the wheel move the
    // handle until the next update puts it back.
    connect(progress_bar, &QSlider::sliderPressed, this, &PlaybackControlsManager::slider_pressed);
    connect(progress_bar, &QSlider::sliderReleased, this, &PlaybackControlsManager::slider_released);

    update_timer = new QTimer(this);
    update_timer->setInterval(kUpdatePeriodMs);
    progress_call_ = std::make_unique<PeriodicCall>(update_timer, kUpdatePeriodMs, "Spotify playback state");
    connect(update_timer, &QTimer::timeout, this, &PlaybackControlsManager::update_progress);
}

PlaybackControlsManager::~PlaybackControlsManager() = default;

void PlaybackControlsManager::set_spotify_client(std::shared_ptr<SpotifyWebApi> client)
{
    spotify_client = std::move(client);
}

void PlaybackControlsManager::activate_updates()
{
    active = true;
    if (!update_timer->isActive())
        update_timer->start(kUpdatePeriodMs);
}

void PlaybackControlsManager::deactivate_updates()
{
    active = false;
    if (update_timer->isActive())
        update_timer->stop();
}

void PlaybackControlsManager::update_song_labels(const QString& song_name, const QString& artist_name,
                                                 const QString& song_url, const QString& artist_url)
{
    if (!song_label_) {
        song_label_ = new QLabel(this);
        artist_label_ = new QLabel(this);
        for (QLabel* label : {song_label_, artist_label_}) {
            label->setTextFormat(Qt::RichText);
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
            label->setOpenExternalLinks(true);
        }
        layout_->insertWidget(0, song_label_);
        layout_->insertWidget(1, artist_label_);
    }
    song_label_->setText(link(song_url, QStringLiteral("🎵 ") + song_name));
    artist_label_->setText(link(artist_url, QStringLiteral("👤 ") + artist_name));
}

QString PlaybackControlsManager::format_time(long long milliseconds)
{
    const long long seconds = std::max(0LL, milliseconds) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void PlaybackControlsManager::set_playing(bool playing)
{
    is_playing = playing;
    play_button_->setEnabled(!playing);
    pause_button_->setEnabled(playing);
}

void PlaybackControlsManager::previous_track()
{
    if (!spotify_client)
        return;
    const UserActionDeadline deadline;
    if (const SpotifyResult result = spotify_client->previous_track(); result.error)
        Log::print("[PlaybackControls] prev error: " + result.error.message);
}

void PlaybackControlsManager::play()
{
    if (!spotify_client)
        return;
    const UserActionDeadline deadline;
    if (const SpotifyResult result = spotify_client->start_playback(); result.error)
        Log::print("[PlaybackControls] play error: " + result.error.message);
    else
        set_playing(true);
}

void PlaybackControlsManager::pause()
{
    if (!spotify_client)
        return;
    const UserActionDeadline deadline;
    if (const SpotifyResult result = spotify_client->pause_playback(); result.error)
        Log::print("[PlaybackControls] pause error: " + result.error.message);
    else
        set_playing(false);
}

void PlaybackControlsManager::next_track()
{
    if (!spotify_client)
        return;
    const UserActionDeadline deadline;
    if (const SpotifyResult result = spotify_client->next_track(); result.error)
        Log::print("[PlaybackControls] next error: " + result.error.message);
}

void PlaybackControlsManager::slider_pressed()
{
    is_seeking = true;
}

void PlaybackControlsManager::slider_released()
{
    if (spotify_client) {
        const UserActionDeadline deadline;
        if (const SpotifyResult result = spotify_client->seek_track(progress_bar->value()); result.error)
            Log::print("[PlaybackControls] seek error: " + result.error.message);
    }
    is_seeking = false;
}

void PlaybackControlsManager::update_progress()
{
    if (!active || is_seeking || !spotify_client)
        return;
    SpotifyResult result;
    progress_call_->run(*web_api_, [&] {
        result = spotify_client->current_playback();
        return result.error ? PeriodicCall::Outcome::Failed : PeriodicCall::Outcome::Succeeded;
    });
    if (result.error) {
        Log::print("[PlaybackControls] update_progress error: " + result.error.message);
        return;
    }
    if (!result.body || result.body->is_null())
        return;
    try {
        const nlohmann::json& state = *result.body;
        if (!state.is_object())
            throw StateError("the playback state is not an object");
        bool playing = false;
        if (const auto it = state.find("is_playing"); it != state.end() && !it->is_null()) {
            if (!it->is_boolean())
                throw StateError("the playback state's is_playing is not true or false");
            playing = it->get<bool>();
        }
        const nlohmann::json empty = nlohmann::json::object();
        const auto item_it = state.find("item");
        const nlohmann::json& item = (item_it == state.end() || item_it->is_null()) ? empty : *item_it;
        if (!item.is_object())
            throw StateError("the playback state's item is not an object");
        const long long progress_ms = milliseconds(state, "progress_ms");
        const long long duration_ms = std::min<long long>(milliseconds(item, "duration_ms"), INT_MAX);

        if (duration_ms > 0) {
            progress_bar->setMaximum(static_cast<int>(duration_ms));
            progress_bar->setValue(static_cast<int>(std::clamp<long long>(progress_ms, 0, duration_ms)));
            current_time_label_->setText(format_time(progress_ms));
            duration_label_->setText(format_time(duration_ms));
        }
        set_playing(playing);
    } catch (const std::exception& failure) {
        Log::print(std::string("[PlaybackControls] update_progress error: ") + failure.what());
    }
}
