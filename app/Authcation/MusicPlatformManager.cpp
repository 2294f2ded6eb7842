#include "Authcation/MusicPlatformManager.h"

#include "Authcation/AppleMusicAuthDiolog.h"
#include "Authcation/LocalMusicDialog.h"
#include "Authcation/LocalPlaylist.h"
#include "Authcation/SpotifyLoginFlow.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/GuiThreadCalls.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/UserActionDeadline.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

using nlohmann::json;

const QString MusicPlatformManager::kSpotifyNotConnected = QStringLiteral("Spotify Status: Not Connected");
const QString MusicPlatformManager::kConnectSpotify = QStringLiteral("Connect to Spotify");
const QString MusicPlatformManager::kConnectApple = QStringLiteral("Connect to Apple Music");
const QString MusicPlatformManager::kConnected = QStringLiteral("Connected");

namespace {

QPushButton* styled_button(const QString& text, const char* style_class, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (style_class)
        button->setProperty("class", style_class);
    return button;
}

void set_button(QPushButton* button, const QString* text, bool enabled, bool shown)
{
    if (text)
        button->setText(*text);
    button->setEnabled(enabled);
    button->setVisible(shown);
}

} // namespace

MusicPlatformManager::MusicPlatformManager(const QString& user_id, std::shared_ptr<SpotifyWebApi> spotify_client,
                                           const QString& connected_user_display_name,
                                           const std::optional<QString>& platform, QWidget* parent)
    : QWidget(parent), current_user_id(user_id), spotify_client_(std::move(spotify_client)),
      connected_user_display_name_(connected_user_display_name), platform_(platform.value_or(QStringLiteral("null"))),
      self_(std::make_shared<const QPointer<MusicPlatformManager>>(this))
{
    setWindowTitle(QStringLiteral("Settings"));
    resize(360, 420);
    build_live_playlist();
    build_widgets();

    spotify_login_ = std::make_unique<SpotifyLoginFlow>(*this, self_);

    read_stored_platform();
    _apply_platform_ui(platform_);
}

MusicPlatformManager::~MusicPlatformManager() = default;

void MusicPlatformManager::build_widgets()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    login_button = styled_button(kConnectSpotify, "secondary-btn", this);
    disconnect_button = styled_button(QStringLiteral("Disconnect from Spotify"), "danger", this);
    apple_button = styled_button(kConnectApple, "secondary-btn", this);
    disconnect_apple_music_btn = styled_button(QStringLiteral("Disconnect Apple Music"), "danger", this);
    local_music_button = styled_button(QStringLiteral("Open Local Playlist"), nullptr, this);
    status_label = new QLabel(QStringLiteral("Status: Checking…"), this);
    // It shows the Spotify display name: text, never markup.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{login_button, disconnect_button, apple_button,
                                                           disconnect_apple_music_btn, local_music_button,
                                                           status_label})
        layout->addWidget(widget);
    layout->addStretch(); // the status stays right under the buttons

    // A failure thrown in an action (the Apple Music dialog's first read, for
    // one) goes to the handler for uncaught failures, never through Qt.
    connect(login_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::connect_to_spotify));
    connect(disconnect_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::disconnect_from_spotify));
    connect(apple_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::connect_to_apple_music));
    connect(disconnect_apple_music_btn, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::handle_disconnect_apple_music));
    connect(local_music_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::open_local_playlist_dialog));
    connect(this, &MusicPlatformManager::spotify_error, this, &MusicPlatformManager::_handle_spotify_error);
}

void MusicPlatformManager::read_stored_platform()
{
    const UserActionDeadline deadline;
    const DbResult record = user_ref().get();
    if (!record.ok()) {
        Log::error("Error fetching platform status: " + record.error);
        return;
    }
    if (!record.has_value()) {
        Log::error("Error fetching platform status: the user's record does not exist");
        return;
    }
    const json* platform = nullptr;
    if (record.value.is_object() && record.value.contains("info") && record.value["info"].is_object() &&
        record.value["info"].contains("platform"))
        platform = &record.value["info"]["platform"];
    platform_ = QString::fromStdString(StoredPlatform::from_value(platform ? *platform : json()).platform_or_null());
}

DbRef MusicPlatformManager::user_ref() const
{
    return auth.db_ref.child(current_user_id.toStdString());
}

QWidget* MusicPlatformManager::box_parent()
{
    return open_dialog_ ? static_cast<QWidget*>(open_dialog_.data()) : this;
}

// --- the platform and its reflection -------------------------------------------

void MusicPlatformManager::_set_platform(const QString& platform)
{
    platform_ = platform;
    _apply_platform_ui(platform);
    emit platform_changed(platform);
}

bool MusicPlatformManager::_is_spotify_active() const
{
    return spotify_client_ != nullptr;
}

bool MusicPlatformManager::_is_apple_active() const
{
    return auth.apple_music_token(current_user_id.toStdString()).present();
}

std::pair<QString, bool> MusicPlatformManager::_detect_active_platform() const
{
    const QString effective = _is_spotify_active() ? QStringLiteral("spotify")
                              : _is_apple_active() ? QStringLiteral("apple")
                                                   : QStringLiteral("null");
    const QString believed = platform_.isEmpty() ? QStringLiteral("null") : platform_;
    return {effective, believed != effective};
}

QString MusicPlatformManager::spotify_status_text() const
{
    QString text = QStringLiteral("Spotify Status: Connected");
    if (!connected_user_display_name_.isEmpty())
        text += QStringLiteral(" (%1)").arg(connected_user_display_name_);
    return text;
}

void MusicPlatformManager::_apply_platform_ui(const QString&)
{
    const bool spotify = _is_spotify_active();
    const bool apple = _is_apple_active();
    if (spotify && !apple) {
        status_label->setText(spotify_status_text());
        set_button(login_button, &kConnected, false, false);
        set_button(disconnect_button, nullptr, true, true);
        set_button(apple_button, &kConnectApple, false, true);
        set_button(disconnect_apple_music_btn, nullptr, false, false);
    } else if (apple && !spotify) {
        status_label->setText(QStringLiteral("Apple Music Status: Connected"));
        set_button(login_button, &kConnectSpotify, false, true);
        set_button(disconnect_button, nullptr, false, false);
        set_button(apple_button, &kConnected, false, false);
        set_button(disconnect_apple_music_btn, nullptr, true, true);
    } else if (!spotify && !apple) {
        // The local player needs no account, but it is connected all the
        // same: saying "No Platform Connected" while its song plays misleads.
        status_label->setText(platform_ == QLatin1String("local") ? QStringLiteral("Local Music Status: Connected")
                                                                 : QStringLiteral("No Platform Connected"));
        set_button(login_button, &kConnectSpotify, true, true);
        set_button(disconnect_button, nullptr, false, false);
        set_button(apple_button, &kConnectApple, true, true);
        set_button(disconnect_apple_music_btn, nullptr, false, false);
    } else {
        status_label->setText(spotify_status_text());
        set_button(login_button, &kConnected, true, true);
        set_button(disconnect_button, nullptr, false, false);
        set_button(apple_button, &kConnected, true, true);
        set_button(disconnect_apple_music_btn, nullptr, false, false);
    }
}

// --- Spotify ------------------------------------------------------------------

void MusicPlatformManager::connect_to_spotify()
{
    spotify_login_->connect();
}

void MusicPlatformManager::show_login_address(const QUrl& consent_page)
{
    spotify_login_->show_login_address(consent_page);
}

QTimer* MusicPlatformManager::login_watchdog() const
{
    return spotify_login_->watchdog();
}

void MusicPlatformManager::authenticate_user_thread(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target, int attempt)
{
    _authenticate_user_thread(std::move(auth), std::move(target), attempt);
}

void MusicPlatformManager::_authenticate_user_thread(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target,
                                                     int attempt)
{
    SpotifyLoginFlow::run_worker(std::move(auth), std::move(target), attempt);
}

void MusicPlatformManager::run_in_gui_thread(std::function<void()> func)
{
    GuiThreadCalls::post(std::move(func));
}

void MusicPlatformManager::_authentication_successful(std::shared_ptr<SpotifyWebApi> client)
{
    spotify_login_->succeeded(std::move(client));
}

QString MusicPlatformManager::_interpret_spotify_error(const SpotifyError& error)
{
    return SpotifyLoginFlow::classify(error);
}

void MusicPlatformManager::_handle_spotify_error(const QString& kind, const QString& message)
{
    spotify_login_->handle_error(kind, message);
}

QUrl MusicPlatformManager::support_mail_url(const QString& user_email)
{
    return SpotifyLoginFlow::support_mail_url(user_email);
}

void MusicPlatformManager::_show_spotify_blocked_dialog(const QString& detail_message)
{
    spotify_login_->show_blocked_dialog(detail_message);
}

void MusicPlatformManager::show_retry_dialog(const QString& message)
{
    _show_retry_dialog(message);
}

void MusicPlatformManager::_show_retry_dialog(const QString& message)
{
    spotify_login_->show_retry_dialog(message);
}

void MusicPlatformManager::disconnect_from_spotify()
{
    spotify_login_->disconnect();
}

// --- Apple Music --------------------------------------------------------------

void MusicPlatformManager::connect_to_apple_music()
{
    const UserActionDeadline deadline;
    if (platform_ == QLatin1String("spotify")) {
        Dialogs::information(this, QStringLiteral("Disconnect Spotify"),
                             QStringLiteral("Please disconnect Spotify first (single connection at a time)."));
        return;
    }
    const StoredAppleMusicToken token = auth.apple_music_token(current_user_id.toStdString());
    if (token.failed()) {
        Log::error("Error checking Apple Music token: " + token.error);
    } else if (token.present()) {
        const DbResult stored = auth.store_platform(current_user_id.toStdString(), "apple");
        if (!stored.ok())
            Log::error("[SettingsDialog] Failed to write platform=apple (already linked path): " + stored.error);
        status_label->setText(QStringLiteral("Apple Music Status: Connected"));
        apple_button->setText(kConnected);
        apple_button->setEnabled(false);
        _set_platform(QStringLiteral("apple"));
        Dialogs::information(this, QStringLiteral("Already Connected"),
                             QStringLiteral(" Apple Music is already connected."));
        return;
    }

    // A failing read inside the dialog goes on to the handler for uncaught failures.
    auto* dialog = new AppleMusicAuthDialog(current_user_id, this);
    const QPointer<AppleMusicAuthDialog> guard(dialog);
    connect(dialog, &AppleMusicAuthDialog::apple_music_connected, this,
            &MusicPlatformManager::handle_apple_music_connected);
    dialog->exec();
    if (guard)
        guard->deleteLater();
}

void MusicPlatformManager::handle_apple_music_connected(const QString&)
{
    const UserActionDeadline deadline;
    status_label->setText(QStringLiteral("Apple Music Status: Connected"));
    apple_button->setText(kConnected);
    apple_button->setEnabled(false);
    Dialogs::information(this, QStringLiteral("Connected"), QStringLiteral("Apple Music login successful."));
    const DbResult stored = auth.store_platform(current_user_id.toStdString(), "apple");
    if (!stored.ok())
        Log::error("[SettingsDialog] Failed to write platform=apple: " + stored.error);
    _set_platform(QStringLiteral("apple"));
}

void MusicPlatformManager::handle_disconnect_apple_music()
{
    const UserActionDeadline deadline;
    const auto answer = Dialogs::question(this, QStringLiteral("Confirm Disconnect"),
                                          QStringLiteral("Are you sure you want to disconnect Apple Music?"),
                                          QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    try {
        AppleMusicAuthDialog::disconnect_user(current_user_id, this);
        const DbResult stored = auth.store_platform(current_user_id.toStdString(), "null");
        if (!stored.ok())
            Log::error("[SettingsDialog] Failed to clear platform on Apple disconnect: " + stored.error);
        status_label->setText(QStringLiteral("Apple Music Status: Not Connected"));
        _set_platform(QStringLiteral("null"));
    } catch (const std::exception& e) {
        Log::error(std::string("[SettingsDialog] Apple disconnect error: ") + e.what());
        Dialogs::warning(this, QStringLiteral("Error"),
                         QStringLiteral("Failed to disconnect: ") + QString::fromStdString(e.what()));
    }
}

// --- local music --------------------------------------------------------------

QString MusicPlatformManager::get_local_library_dir()
{
    const QString dir = QDir::cleanPath(QString::fromStdString(Settings::local_library_dir()));
    if (!QDir().mkpath(dir))
        Log::print("[LocalMusic] Could not create the library folder " + dir.toStdString());
    return dir;
}

void MusicPlatformManager::build_live_playlist()
{
    playlist_path_ = get_local_library_dir() + '/' + LocalPlaylistFile::kFileName;
    live_playlist_ = new LocalPlaylist(this);
    live_playlist_->set_data(load_local_playlist());
    if (live_playlist_->mediaCount() > 0)
        live_playlist_->setCurrentIndex(0);
}

PlaylistData MusicPlatformManager::load_local_playlist() const
{
    return LocalPlaylistFile::load(playlist_path_.toStdString());
}

LocalMusicDialog* MusicPlatformManager::open_dialog() const
{
    return open_dialog_.data();
}

void MusicPlatformManager::open_local_playlist_dialog()
{
    auto* dialog = new LocalMusicDialog(live_playlist_->data(), get_local_library_dir(), this);
    const QPointer<LocalMusicDialog> guard(dialog);
    open_dialog_ = dialog;
    const int current = live_playlist_->currentIndex();
    if (current >= 0 && current < live_playlist_->mediaCount())
        dialog->highlightRow(current);
    const QMetaObject::Connection follow =
        connect(live_playlist_, &QMediaPlaylist::currentIndexChanged, dialog, &LocalMusicDialog::highlightRow);
    connect(dialog, &LocalMusicDialog::play_clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::connect_to_local_music));
    connect(dialog, &LocalMusicDialog::stop_clicked, this,
            CrashReporter::guarded(this, &MusicPlatformManager::disconnect_from_local_music));
    connect(dialog, &LocalMusicDialog::playRowRequested, this,
            [this](int row) { CrashReporter::run_guarded([this, row] { _handle_play_row_request(row); }); });
    connect(dialog, &LocalMusicDialog::local_playlist_updated, this, [this](const PlaylistData& entries) {
        CrashReporter::run_guarded([this, &entries] { handle_local_playlist_updated(entries); });
    });
    dialog->exec();
    disconnect(follow);
    open_dialog_ = nullptr;
    if (guard)
        guard->deleteLater();
}

void MusicPlatformManager::handle_local_playlist_updated(const PlaylistData& playlist_data)
{
    const QString dir = get_local_library_dir();
    const std::string failure = QDir(dir).exists()
                                    ? LocalPlaylistFile::save(playlist_path_.toStdString(), playlist_data)
                                    : "the library folder " + dir.toStdString() + " could not be created";
    if (!failure.empty()) {
        Log::print("[LocalMusic] Could not save the playlist " + playlist_path_.toStdString() + ": " + failure);
        MessageBoxRequest box;
        box.icon = QMessageBox::Critical;
        box.parent = box_parent();
        box.title = QStringLiteral("Error");
        box.text = QStringLiteral("An error occurred while saving the playlist. The previous playlist file was kept.");
        box.detailed_text = QString::fromStdString(failure);
        Dialogs::message_box(box);
    }
    live_playlist_->set_data(playlist_data);
    if (live_playlist_->mediaCount() > 0 && live_playlist_->currentIndex() < 0)
        live_playlist_->setCurrentIndex(0);
}

void MusicPlatformManager::connect_to_local_music()
{
    if (platform_ == QLatin1String("local"))
        return;
    const UserActionDeadline deadline;
    status_label->setText(QStringLiteral("Local Music Status: Connected"));
    _set_platform(QStringLiteral("local"));
}

void MusicPlatformManager::disconnect_from_local_music()
{
    if (platform_ != QLatin1String("local"))
        return;
    const UserActionDeadline deadline;
    status_label->setText(QStringLiteral("Local Music Status: Not Connected"));
    _set_platform(QStringLiteral("null"));
}

void MusicPlatformManager::set_play_row_handler(std::function<void(int)> handler)
{
    play_row_handler_ = std::move(handler);
}

void MusicPlatformManager::_handle_play_row_request(int row)
{
    const UserActionDeadline deadline;
    try {
        connect_to_local_music();
    } catch (const std::exception& e) {
        Log::print(std::string("[LocalMusic] Could not connect the local platform: ") + e.what());
    }
    // The main window builds the local player once this action has returned
    // (its slot of platform_changed is queued); a call queued now comes
    // after that rebuild and finds the new player's handler.
    QMetaObject::invokeMethod(
        this, [this, row] { CrashReporter::run_guarded([this, row] { play_row_with_handler(row); }); },
        Qt::QueuedConnection);
}

void MusicPlatformManager::play_row_with_handler(int row)
{
    // A copy: the handler may register its successor while it runs.
    const std::function<void(int)> handler = play_row_handler_;
    if (handler) {
        handler(row);
        return;
    }
    Dialogs::information(box_parent(), QStringLiteral("Local player not ready"),
                         QStringLiteral("Open the Local player first so it can handle playback."));
}
