#include "Authcation/SpotifyLoginFlow.h"

#include "Authcation/MusicPlatformManager.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/Dialogs.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/Settings.h"
#include "Core/ThreadEntry.h"
#include "Core/UserActionDeadline.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

using nlohmann::json;

namespace {

const char* const kNoClientMessage =
    "Authentication returned no client. User may have closed the window or failed login.";
// The Web API's refusal of an account the Spotify app does not admit names this address.
const char* const kDeveloperDashboard = "developer.spotify.com/dashboard";

QString classify_text(std::string text, long http_status)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* sign : {"403", kDeveloperDashboard, "trial mode", "tester", "25-user"})
        if (text.find(sign) != std::string::npos)
            return QStringLiteral("blocked");
    return http_status == 403 ? QStringLiteral("blocked") : QStringLiteral("generic");
}

// A non-empty text at `key` of a JSON object.
std::string text_at(const json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

SpotifyLoginFlow::SpotifyLoginFlow(MusicPlatformManager& manager, Handle self)
    : manager_(manager), self_(std::move(self)), watchdog_(new QTimer(&manager))
{
    watchdog_->setSingleShot(true);
    watchdog_->setInterval(kLoginWatchdogMs);
    QObject::connect(watchdog_, &QTimer::timeout, &manager, [this] { on_watchdog(); });
}

void SpotifyLoginFlow::connect()
{
    const UserActionDeadline deadline;
    if (manager_.platform() == QLatin1String("apple")) {
        Dialogs::information(&manager_, QStringLiteral("Disconnect Apple Music"),
                             QStringLiteral("Please disconnect Apple Music first (single connection at a time)."));
        return;
    }
    manager_.status_label->setText(QStringLiteral("Opening Spotify login in your browser…"));
    manager_.login_button->setEnabled(false);
    watchdog_->start();

    auto spotify_auth = std::make_shared<SpotifyPKCEAuth>();
    spotify_auth->set_browser_unavailable_handler([target = self_](const QUrl& consent_page) {
        if (MusicPlatformManager* manager = target->data())
            manager->show_login_address(consent_page);
    });
    const int attempt = ++attempt_;
    // Detached: a login that never ends must not keep the process alive.
    ThreadEntry::start("Spotify login", &MusicPlatformManager::authenticate_user_thread, std::move(spotify_auth), self_,
                       attempt)
        .detach();
}

void SpotifyLoginFlow::show_login_address(const QUrl& consent_page)
{
    const QString address = consent_page.toString(QUrl::FullyEncoded);
    MessageBoxRequest box;
    box.icon = QMessageBox::Information;
    box.parent = &manager_;
    box.title = QStringLiteral("Open the Spotify Login");
    box.text = QStringLiteral("No web browser could be opened for the Spotify login. "
                              "Open this address in a browser to log in:\n\n") +
               address;
    box.informative_text = QStringLiteral("Lumetto connects once the login in the browser is done.");
    box.text_selectable = true;
    box.buttons = QMessageBox::Ok;
    box.custom_buttons = {{QStringLiteral("Copy Address"), QMessageBox::ActionRole}};
    if (Dialogs::message_box(box).custom_index == 0)
        QGuiApplication::clipboard()->setText(address);
}

void SpotifyLoginFlow::on_watchdog()
{
    if (manager_.spotify_client_)
        return;
    manager_.login_button->setEnabled(true);
    manager_.login_button->setText(MusicPlatformManager::kConnectSpotify);
    manager_.status_label->setText(MusicPlatformManager::kSpotifyNotConnected);
}

void SpotifyLoginFlow::end_attempt(int attempt)
{
    // A later Connect has a watchdog of its own that must keep running.
    if (attempt == attempt_)
        watchdog_->stop();
}

void SpotifyLoginFlow::run_worker(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target, int attempt)
{
    SpotifyAuthResult result;
    try {
        result = auth->authenticate();
    } catch (const std::exception& e) {
        result = {nullptr, SpotifyError::make(SpotifyError::Kind::Login, e.what())};
    }
    if (result.ok()) {
        MusicPlatformManager::run_in_gui_thread([target, client = result.client, attempt] {
            if (MusicPlatformManager* manager = target->data()) {
                manager->spotify_login_->end_attempt(attempt);
                manager->_authentication_successful(client);
            }
        });
        return;
    }
    const SpotifyError error =
        result.error ? result.error : SpotifyError::make(SpotifyError::Kind::Login, kNoClientMessage);
    if (error.kind == SpotifyError::Kind::Cancelled) {
        // A newer Connect took over: that attempt speaks for itself.
        Log::info(error.message);
        return;
    }
    Log::error("Error during Spotify authentication: " + error.message);
    const QString kind = classify(error);
    const QString message = QString::fromStdString(error.message);
    MusicPlatformManager::run_in_gui_thread([target, kind, message, attempt] {
        if (MusicPlatformManager* manager = target->data()) {
            manager->spotify_login_->end_attempt(attempt);
            emit manager->spotify_error(kind, message);
        }
    });
}

void SpotifyLoginFlow::succeeded(std::shared_ptr<SpotifyWebApi> client)
{
    const UserActionDeadline deadline;
    manager_.spotify_client_ = std::move(client);
    const SpotifyResult profile = manager_.spotify_client_->current_user();
    if (profile.error) {
        report_failure("Error fetching user profile: ", profile.error.message, classify(profile.error));
    } else {
        std::string name = profile.body ? text_at(*profile.body, "display_name") : std::string();
        if (name.empty())
            name = "Unknown User";
        show_connected(name);
    }
    manager_._set_platform(QStringLiteral("spotify"));
}

void SpotifyLoginFlow::show_connected(const std::string& name)
{
    manager_.connected_user_display_name_ = QString::fromStdString(name);
    manager_.status_label->setText(
        QStringLiteral("Spotify Status: Connected (%1)").arg(manager_.connected_user_display_name_));
    manager_.login_button->setText(MusicPlatformManager::kConnected);
    manager_.login_button->setEnabled(false);
    manager_.apple_button->setEnabled(false);
    const DbResult stored =
        manager_.user_ref().child("info").update({{"platform", "spotify"}, {"spotifyDisplayName", name}});
    if (!stored.ok())
        report_failure("Error fetching user profile: ", stored.error, classify_text(stored.error, 0));
}

void SpotifyLoginFlow::report_failure(const std::string& log_prefix, const std::string& message, const QString& kind)
{
    Log::error(log_prefix + message);
    // On this thread the handler runs at once; its box is closed before the caller goes on.
    emit manager_.spotify_error(kind, QString::fromStdString(message));
}

QString SpotifyLoginFlow::classify(const SpotifyError& error)
{
    return classify_text(error.message, error.http_status);
}

void SpotifyLoginFlow::handle_error(const QString& kind, const QString& message)
{
    const UserActionDeadline deadline;
    manager_.status_label->setText(MusicPlatformManager::kSpotifyNotConnected);
    manager_.login_button->setEnabled(true);
    manager_.login_button->setText(MusicPlatformManager::kConnectSpotify);
    if (kind == QLatin1String("blocked")) {
        manager_._show_spotify_blocked_dialog(message);
        return;
    }
    MessageBoxRequest box;
    box.icon = QMessageBox::Critical;
    box.parent = &manager_;
    box.title = QStringLiteral("Spotify Login Error");
    box.text = QStringLiteral("Spotify login failed.");
    box.informative_text = QStringLiteral("Expand details for the exact error.");
    box.detailed_text = message;
    box.buttons = QMessageBox::Ok;
    Dialogs::message_box(box);
}

QUrl SpotifyLoginFlow::support_mail_url(const QString& user_email)
{
    const QStringList body_lines = {QStringLiteral("Hi Lumetto team,"),
                                    QString(),
                                    QStringLiteral("Please add me to the Spotify tester list for the app."),
                                    QString(),
                                    QStringLiteral("My Spotify email: ") + user_email,
                                    QStringLiteral("OS: (macOS/Windows)"),
                                    QStringLiteral("App version: (if known)"),
                                    QString(),
                                    QStringLiteral("Thanks!")};
    // Every part is percent-encoded, so an address holding '&' or '?' cannot
    // add fields of its own; the line breaks are CR LF.
    QByteArray body;
    for (int i = 0; i < body_lines.size(); ++i)
        body += (i ? "%0D%0A" : "") + QUrl::toPercentEncoding(body_lines[i]);
    const QByteArray address = QUrl::toPercentEncoding(QString::fromStdString(Settings::support_email()), "@+");
    const QByteArray mail = "mailto:" + address +
                            "?subject=" + QUrl::toPercentEncoding(QStringLiteral("Spotify tester access request")) +
                            "&body=" + body;
    return QUrl::fromEncoded(mail, QUrl::StrictMode);
}

void SpotifyLoginFlow::show_blocked_dialog(const QString& detail_message)
{
    manager_.status_label->setText(QStringLiteral("Spotify access blocked: this app is in tester\u2011only mode.\n"
                                                  "Your login succeeded with Spotify, but Lumetto isn\u2019t allowed "
                                                  "to use your account yet."));
    manager_.login_button->setText(MusicPlatformManager::kConnectSpotify);
    manager_.login_button->setEnabled(true);

    const QString support = QString::fromStdString(Settings::support_email());
    MessageBoxRequest box;
    box.icon = QMessageBox::Warning;
    box.parent = &manager_;
    box.title = QStringLiteral("Spotify Access Requires Approval");
    box.text = QStringLiteral("This app is currently in Spotify developer trial mode.\n\n"
                              "Only pre\u2011approved tester accounts can use Spotify features right now.\n"
                              "Email support to be added to the tester list, then try again.");
    box.informative_text = QStringLiteral("We\u2019ll need the Spotify email you used on the login page.");
    box.detailed_text = detail_message;
    box.buttons = QMessageBox::Ok;
    box.custom_buttons = {{QStringLiteral("Email ") + support, QMessageBox::AcceptRole}};
    if (Dialogs::message_box(box).custom_index != 0)
        return;
    QDesktopServices::openUrl(support_mail_url(stored_email()));
}

QString SpotifyLoginFlow::stored_email() const
{
    const DbResult email = manager_.user_ref().child("email").get();
    return email.ok() && email.value.is_string() ? QString::fromStdString(email.value.get<std::string>()) : QString();
}

void SpotifyLoginFlow::show_retry_dialog(const QString& message)
{
    const QString support = QString::fromStdString(Settings::support_email());
    MessageBoxRequest box;
    box.icon = QMessageBox::Critical;
    box.parent = &manager_;
    box.title = QStringLiteral("Spotify Login Failed");
    box.text = QStringLiteral("Spotify login was denied or failed.");
    box.informative_text = QStringLiteral("This app is currently in trial mode with limited Spotify access.\n\n"
                                          "If you're seeing this message, you're likely not on the approved tester "
                                          "list.\n\nPlease email %1 to request temporary access.\nWe'll be happy to "
                                          "grant you a trial slot if available.\n\nRestart the app after approval.")
                               .arg(support);
    box.detailed_text = message;
    box.buttons = QMessageBox::Ok;
    box.text_format = Qt::PlainText;
    Dialogs::message_box(box);
}

void SpotifyLoginFlow::disconnect()
{
    const UserActionDeadline deadline;
    namespace fs = std::filesystem;
    try {
        const fs::path cache(SpotifyPKCEAuth::default_cache_path());
        PrivateFile::remove_leftovers(cache.string());
        std::error_code error;
        const bool exists = fs::exists(fs::symlink_status(cache, error));
        if (error && error != std::errc::no_such_file_or_directory)
            throw std::runtime_error(error.message());
        if (!exists) {
            Dialogs::warning(&manager_, QStringLiteral("No Active Session"),
                             QStringLiteral("No Spotify session is currently active."));
            return;
        }
        if (!fs::remove(cache, error) && error)
            throw std::runtime_error(error.message());
        manager_.spotify_client_.reset();
        manager_.connected_user_display_name_.clear();
        manager_.status_label->setText(MusicPlatformManager::kSpotifyNotConnected);
        manager_.login_button->setText(MusicPlatformManager::kConnectSpotify);
        manager_.login_button->setEnabled(true);
        Dialogs::information(&manager_, QStringLiteral("Disconnected"),
                             QStringLiteral("You have been disconnected from Spotify."));
        emit manager_.spotify_disconnected();
        manager_.user_ref().child("info").child("platform").remove(); // a failure here is of no consequence
        manager_._set_platform(QStringLiteral("null"));
    } catch (const std::exception& e) {
        Log::error(std::string("[SettingsDialog] Spotify disconnect error: ") + e.what());
        Dialogs::warning(&manager_, QStringLiteral("Error"),
                         QStringLiteral("An error occurred while disconnecting from Spotify: ") +
                             QString::fromStdString(e.what()));
    }
}
