#include "UI/GUIHandler.h"

#include "Authcation/MusicPlatformManager.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/PeriodicCall.h"
#include "Core/UserActionDeadline.h"
#include "Handlers/GptHandler.h"
#include "Handlers/Main.h"
#include "UI/ControlPanel.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LyricsManager.h"
#include "UI/NavPanel.h"
#include "UI/PlaybackLayer.h"
#include "UI/PromptManager.h"
#include "UI/QHLine.h"
#include "UI/QVLine.h"
#include "UI/RightSidePanel.h"
#include "UI/userPromptManger.h"

#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

namespace {

const QString kNull = QStringLiteral("null");
const QString kDash = QStringLiteral("—");

QString value_or(const SongRecord& song, const char* key, const char* fallback)
{
    const auto it = song.find(key);
    return it == song.end() ? QString::fromLatin1(fallback) : QString::fromStdString(it->second);
}

QString platform_label(const QString& platform)
{
    if (platform == QLatin1String("spotify"))
        return QStringLiteral("Spotify");
    if (platform == QLatin1String("apple"))
        return QStringLiteral("Apple Music");
    return QStringLiteral("a music platform");
}

} // namespace

const QStringList GUIHandler::kStyleNames = {
    "AI",      "Cartoon", "Psychedelic", "Anime",   "Realistic", "Sad",      "Happy", "Dreamy",
    "Fantasy", "Surreal", "Minimalist",  "Vintage", "Comic",     "Outdoors", "Love",  "Nightmare",
};

GUIHandler::GUIHandler(const QString& user_id, const QString& api_key, QWidget* parent)
    : QWidget(parent), user_id(user_id), api_key(api_key)
{
    // Construction reads the users tree several times on the GUI thread.
    const UserActionDeadline deadline;
    setWindowTitle(QStringLiteral("Lumetto"));
    setGeometry(150, 100, 1024, 700);

    lyrics_manager = new LyricsManager(this);
    user_prompt_manager = new userPromptManger(this);
    music_platform_manager = new MusicPlatformManager(user_id, nullptr, QString(), kNull, this);
    nav_panel = new NavPanel(user_id, this);
    image_panel = new ImagePanel(this);
    control_panel = new ControlPanel(this);
    right_side_panel =
        new RightSidePanel(lyrics_manager, user_prompt_manager, music_platform_manager, kStyleNames, this);
    image_manager = new ImageManager(image_panel->image_label, image_panel->prev_image_button,
                                     image_panel->next_image_button, this);
    prompt_manager = new PromptManager(right_side_panel->prompt_list, this);
    update_timer = new QTimer(this);
    playback_layer = new PlaybackLayer(user_id, api_key, user_prompt_manager->feedback_provider(), control_panel,
                                       music_platform_manager, update_timer, kPollIntervalMs, this);

    setup_ui();
    insert_playback_controls();
    setup_connections();
    setup_timers();
    clear_spotify_cache_on_startup();
    platform = read_stored_platform("Error loading user platform: ");
    if (platform == QLatin1String("apple") && !main() && apple_token_present())
        playback_layer->initialize_main_with_apple_music();
}

GUIHandler::~GUIHandler() = default;

std::shared_ptr<Main> GUIHandler::main() const { return playback_layer->main(); }

QWidget* GUIHandler::playback_controls() const { return playback_layer->playback_controls(); }

void GUIHandler::setup_ui()
{
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->addWidget(nav_panel);
    outer->addWidget(new QHLine(this));

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    auto* left = new QVBoxLayout;
    left->setSpacing(10);
    // Clear of the rules under the navigation bar and beside the right-hand panel.
    left->setContentsMargins(0, 8, 10, 0);
    left->addWidget(image_panel, 10);
    left->addWidget(control_panel);
    body->addLayout(left, 10);
    body->addWidget(new QVLine(this));
    body->addWidget(right_side_panel);
    outer->addLayout(body);

    // The panels sit flush in the left column, so the window's first size
    // holds them all; in a taller window the picture and its buttons stay
    // together at the top and the song and controls at the bottom.
    image_panel->layout()->setContentsMargins(0, 0, 0, 0);
    image_panel->layout()->setAlignment(Qt::AlignTop);
    control_panel->layout()->setContentsMargins(0, 0, 0, 0);

    // Song and artist links open in the system's web browser (local files in
    // their default application).
    control_panel->song_info_label->setOpenExternalLinks(true);
    control_panel->artist_bio_label->setOpenExternalLinks(true);
}

void GUIHandler::setup_connections()
{
    connect(image_panel->prev_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_prev_image);
    connect(image_panel->next_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_next_image);
    connect(right_side_panel, &RightSidePanel::start_clicked, this,
            CrashReporter::guarded(this, &GUIHandler::start_backend));
    connect(right_side_panel, &RightSidePanel::stop_clicked, this,
            CrashReporter::guarded(this, &GUIHandler::stop_backend));
    connect(right_side_panel, &RightSidePanel::prompt_selected, prompt_manager,
            qOverload<const QString&>(&PromptManager::select_prompt_type));
    connect(right_side_panel->change_font_button, &QPushButton::clicked, lyrics_manager,
            &LyricsManager::change_text_size);
    // Queued: the rebuild runs after the platform manager's action has
    // returned, with a budget of its own (that action may have spent its own
    // on a slow login or profile call). Changes apply in the order they came.
    connect(
        music_platform_manager, &MusicPlatformManager::platform_changed, this,
        [this](const QString& next) { CrashReporter::run_guarded([this, &next] { apply_platform_change(next); }); },
        Qt::QueuedConnection);
    connect(music_platform_manager, &MusicPlatformManager::spotify_disconnected, this,
            CrashReporter::guarded(this, &GUIHandler::handle_spotify_disconnected));
    connect(playback_layer, &PlaybackLayer::backend_error, this, &GUIHandler::handle_backend_error);
    connect(playback_layer, &PlaybackLayer::picture_added, this, &GUIHandler::show_new_picture);
}

void GUIHandler::setup_timers()
{
    update_timer->setInterval(kPollIntervalMs);
    poll_call_ = std::make_unique<PeriodicCall>(update_timer, kPollIntervalMs, "Song poll");
    connect(update_timer, &QTimer::timeout, this, CrashReporter::guarded(this, &GUIHandler::update_song_info));
}

void GUIHandler::clear_spotify_cache_on_startup()
{
    namespace fs = std::filesystem;
    try {
        const fs::path cache(SpotifyPKCEAuth::default_cache_path());
        PrivateFile::remove_leftovers(cache.string());
        std::error_code error;
        const fs::file_status status = fs::symlink_status(cache, error);
        if (error && error != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("cannot look at the cache", cache, error);
        if (!fs::exists(status)) {
            Log::info("No Spotify cache found at startup.");
            return;
        }
        fs::remove(cache);
        Log::info("Spotify cache cleared at startup.");
    } catch (const std::exception& e) {
        Log::error(std::string("Error clearing Spotify cache: ") + e.what());
    }
}

QString GUIHandler::read_stored_platform(const std::string& failure_prefix)
{
    const StoredPlatform stored = auth.stored_platform(user_id.toStdString());
    stored_platform_unread_ = stored.failed();
    if (stored.failed())
        Log::error(failure_prefix + stored.error);
    return QString::fromStdString(stored.platform_or_null());
}

bool GUIHandler::apple_token_present()
{
    const StoredAppleMusicToken token = auth.apple_music_token(user_id.toStdString());
    if (token.failed())
        Log::error("Error checking Apple token: " + token.error);
    return token.present();
}

void GUIHandler::insert_playback_controls()
{
    platform = read_stored_platform("Error loading user platform: ");
    if (platform == QLatin1String("spotify")) {
        if (spotify_client)
            playback_layer->initialize_main_with_spotify(spotify_client);
        else
            Log::info("Spotify selected but client not present yet; controls will appear after auth.");
    } else if (platform == QLatin1String("apple")) {
        if (!apple_token_present())
            Log::info("Apple Music token missing. Skipping AppleMusicControl display.");
        else if (!main())
            playback_layer->initialize_main_with_apple_music();
        else
            playback_layer->mount_apple_music_control();
    } else if (platform == QLatin1String("local")) {
        playback_layer->initialize_main_with_local_music();
    } else {
        Log::info("No recognized platform for playback controls: " + platform.toStdString());
    }
}

// --- Start, Stop and the poll ----------------------------------------------------

void GUIHandler::start_backend()
{
    const UserActionDeadline deadline;
    // "null" after a failed read stands for "unknown": the stored platform
    // may be Apple Music linked in an earlier run, so it is read again.
    if (!main() && stored_platform_unread_)
        platform = read_stored_platform("Error loading user platform: ");
    if (!main() && platform == QLatin1String("apple") && apple_token_present())
        playback_layer->initialize_main_with_apple_music();
    if (!main()) {
        Dialogs::warning(this, QStringLiteral("Not Authenticated"),
                         QStringLiteral("Please connect %1 account before starting.").arg(platform_label(platform)));
        return;
    }
    right_side_panel->enable_start_stop(false, true);
    playback_layer->start();
}

void GUIHandler::stop_backend()
{
    right_side_panel->enable_start_stop(true, false);
    playback_layer->stop();
}

void GUIHandler::update_song_info()
{
    // The sources answer nothing for a failed query, so only a time-out
    // tells the poll that the service does not answer.
    const std::shared_ptr<PeriodicCall::Service> service = playback_layer->polled_service();
    poll_call_->run(*service, [this] {
        try {
            feedback_list = user_prompt_manager->get_feedback_list();
            if (!feedback_list.empty())
                Log::info("User Feedback: " + GptHandler::bracket_list(feedback_list));
            if (const std::shared_ptr<Main> session = main()) {
                const std::optional<SongRecord> song = session->current_song_finder->find_current_song();
                if (song)
                    show_song(*song);
                else
                    Log::info("No current song yet (socket may not have sent data).");
            }
        } catch (const std::exception& e) {
            Log::error(std::string("Error updating song info: ") + e.what());
        }
        return PeriodicCall::Outcome::Succeeded;
    });
}

QString GUIHandler::song_link(const QString& name, const QString& url)
{
    if (url.isEmpty())
        return name.toHtmlEscaped();
    const bool local_file = QDir::isAbsolutePath(url) && QUrl(url).scheme().size() <= 1;
    const QString address = local_file ? QUrl::fromLocalFile(url).toString(QUrl::FullyEncoded) : url;
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), name.toHtmlEscaped());
}

void GUIHandler::show_song(const SongRecord& song)
{
    const QString artist = value_or(song, "artist", "Unknown Artist");
    const QString name = value_or(song, "name", "Unknown Song");
    control_panel->set_song_info(song_link(name, value_or(song, "song_url", "")),
                                 song_link(artist, value_or(song, "artist_url", "")));
    const std::shared_ptr<Main> session = main();
    const auto [prompts, addresses] = session->gui_snapshot();
    lyrics_manager->update_lyrics(name, artist, prompts);
    image_manager->fetch_and_display_image(addresses, session->prompts_of(addresses));
}

void GUIHandler::show_new_picture(const QString& address, const QString& prompt)
{
    const std::shared_ptr<Main> session = main();
    if (!session)
        return;
    std::vector<std::string> addresses = session->urlList();
    std::vector<std::string> prompts = session->prompts_of(addresses);
    // A song change may have emptied the snapshot since the picture was added.
    const std::string added = address.toStdString();
    if (std::find(addresses.begin(), addresses.end(), added) == addresses.end()) {
        addresses.push_back(added);
        prompts.push_back(prompt.toStdString());
    }
    image_manager->fetch_and_display_image(addresses, prompts);
}

void GUIHandler::handle_backend_error(const QString& message)
{
    Log::error("Backend error: " + message.toStdString());
    Dialogs::critical(this, QStringLiteral("Backend Error"), message);
}

// --- platform changes --------------------------------------------------------------

void GUIHandler::apply_platform_change(const QString& new_platform)
{
    const UserActionDeadline deadline;
    teardown_playback_layer();
    right_side_panel->enable_start_stop(true, false);
    if (new_platform == QLatin1String("spotify"))
        apply_spotify_platform_change();
    Log::info("Applying platform change to: " + new_platform.toStdString());
    platform = new_platform;
    stored_platform_unread_ = false;
    if (new_platform == QLatin1String("apple")) {
        playback_layer->initialize_main_with_apple_music();
        control_panel->set_song_info(kDash, kDash);
    } else if (new_platform == QLatin1String("local")) {
        playback_layer->initialize_main_with_local_music();
    }
}

void GUIHandler::apply_spotify_platform_change()
{
    const UserActionDeadline deadline;
    if (std::shared_ptr<SpotifyWebApi> client = music_platform_manager->spotify_client())
        spotify_client = std::move(client);
    const QString stored = read_stored_platform("Could not read user platform info: ");
    platform = stored;
    // An unread platform is no stored "null": the connection itself is held.
    if (stored == QLatin1String("spotify") || stored_platform_unread_) {
        connected_spotify_user = music_platform_manager->connected_user_display_name();
        playback_layer->initialize_main_with_spotify(spotify_client);
        const QString name = connected_spotify_user.isEmpty() ? QStringLiteral("Your Account") : connected_spotify_user;
        Dialogs::information(this, QStringLiteral("Spotify Connected"),
                             QStringLiteral("Connected to Spotify as %1.").arg(name));
        return;
    }
    if (stored == QLatin1String("apple"))
        Dialogs::information(this, QStringLiteral("Apple Music Connected"),
                             QStringLiteral("Connected to Apple Music."));
    else if (stored == kNull)
        Dialogs::warning(this, QStringLiteral("No Platform Connected"),
                         QStringLiteral("You're not currently connected to any music platform."));
    else
        Dialogs::warning(this, QStringLiteral("Unknown Platform"),
                         QStringLiteral("The value '%1' is not recognized.").arg(stored));
    // The stored platform is stale when recording the connection failed; the client is held all the same.
    playback_layer->initialize_main_with_spotify(spotify_client);
}

void GUIHandler::handle_spotify_disconnected()
{
    stop_backend();
    playback_layer->remove_controls_after_spotify_disconnect();
    playback_layer->forget_session();
    spotify_client.reset();
    right_side_panel->enable_start_stop(true, false);
}

void GUIHandler::teardown_playback_layer() { playback_layer->teardown(); }

// --- keys and close ----------------------------------------------------------------

void GUIHandler::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers chords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (event->key() == Qt::Key_F && !(event->modifiers() & chords)) {
        image_manager->toggle_full_screen_image(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

void GUIHandler::closeEvent(QCloseEvent* event)
{
    if (!released_) {
        released_ = true;
        const UserActionDeadline deadline;
        release_server_user(user_id.toStdString());
    }
    if (FullScreenImageManager* viewer = image_manager->viewer())
        viewer->close();
    event->accept();
}
