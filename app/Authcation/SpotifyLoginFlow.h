#pragma once

#include "Authcation/SpotifyWebApi.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class MusicPlatformManager;
class QTimer;
class SpotifyPKCEAuth;

// The platform manager's Spotify login: the Connect action with its login
// watchdog, the authorisation worker on its background thread, the success
// step, the error handler with its classification, the approval dialog with
// its support mail, the retry dialog, the box with the consent page's
// address when no browser could be opened, and the disconnect. The manager keeps its operations
// of these names and hands them here; this class works on the manager's
// widgets and Spotify fields.
//
// Everything but the worker runs on the GUI thread. The worker touches
// nothing of the manager: its outcome goes to the GUI thread by queued calls,
// which find out there whether the manager still exists.
class SpotifyLoginFlow {
public:
    static constexpr int kLoginWatchdogMs = 90000;
    using Handle = std::shared_ptr<const QPointer<MusicPlatformManager>>;

    // `manager` owns this flow and outlives it; `self` is the manager's handle for the worker.
    SpotifyLoginFlow(MusicPlatformManager& manager, Handle self);

    // Connect Spotify: refused while Apple Music is the platform; else the
    // login starts on a background thread and this returns.
    void connect();
    // The authorisation worker, on its own background thread.
    static void run_worker(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target, int attempt);
    // The success step, on the GUI thread.
    void succeeded(std::shared_ptr<SpotifyWebApi> client);
    // The handler of the manager's `spotify_error`.
    void handle_error(const QString& kind, const QString& message);
    // "blocked" for a refusal by Spotify's app admission, else "generic".
    static QString classify(const SpotifyError& error);
    void show_blocked_dialog(const QString& detail_message);
    void show_retry_dialog(const QString& message);
    // The support mail of the approval dialog for the user's e-mail address.
    static QUrl support_mail_url(const QString& user_email);
    // The consent page's address, selectable, with a button that copies it.
    void show_login_address(const QUrl& consent_page);
    // Disconnect Spotify: the token cache file goes, the client is dropped
    // and the platform becomes "null".
    void disconnect();

    // The watchdog of the latest Connect.
    QTimer* watchdog() const { return watchdog_; }

private:
    void on_watchdog();
    // The outcome of login `attempt` has arrived; its watchdog is no longer needed.
    void end_attempt(int attempt);
    // Shows the connected account and stores the connection in the user's record.
    void show_connected(const std::string& name);
    void report_failure(const std::string& log_prefix, const std::string& message, const QString& kind);
    // users/<uid>/email, or empty when absent or unread.
    QString stored_email() const;

    MusicPlatformManager& manager_;
    const Handle self_;
    QTimer* watchdog_ = nullptr;
    int attempt_ = 0;
};
