#pragma once

#include "Authcation/FirebaseAuth.h"
#include "Authcation/LocalPlaylistFile.h"
#include "Authcation/SpotifyWebApi.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class LocalMusicDialog;
class LocalPlaylist;
class QLabel;
class QPushButton;
class QTimer;
class SpotifyLoginFlow;
class SpotifyPKCEAuth;

// Where the music comes from: connects and disconnects Spotify and Apple
// Music, opens the local playlist, keeps to one connected platform at a time,
// stores the chosen platform in the user's record and announces every change
// with `platform_changed`. It also owns the live local playlist.
//
// Everything runs on the GUI thread except the Spotify authorisation worker,
// which hands its outcome back only through queued calls. The database is
// reached through the user store alone. The Spotify login's operations hand
// their work to a SpotifyLoginFlow.
//
// The main window's slot of `platform_changed` is queued: it rebuilds the
// playback layer (a new local player, a new play-row handler) after the
// action that switched has returned. What needs the new layer, playing a
// row, is queued behind it. Every operation switches the platform as its
// last step and touches nothing afterwards, so a directly connected slot
// may rebuild inside `_set_platform` as well.
class MusicPlatformManager : public QWidget {
    Q_OBJECT

public:
    // Texts of the status label and the buttons that several actions set.
    static const QString kSpotifyNotConnected;
    static const QString kConnectSpotify;
    static const QString kConnectApple;
    static const QString kConnected;

    explicit MusicPlatformManager(const QString& user_id, std::shared_ptr<SpotifyWebApi> spotify_client = nullptr,
                                  const QString& connected_user_display_name = QString(),
                                  const std::optional<QString>& platform = std::nullopt, QWidget* parent = nullptr);
    ~MusicPlatformManager() override;

    // The Web API client held while Spotify is connected in this run, or null.
    std::shared_ptr<SpotifyWebApi> spotify_client() const { return spotify_client_; }
    // The connected Spotify account's display name; empty when none is known.
    QString connected_user_display_name() const { return connected_user_display_name_; }
    // The platform this widget believes active: "spotify", "apple", "local" or "null".
    QString platform() const { return platform_; }
    const QString& user_id() const { return current_user_id; }

    // The button actions.
    void connect_to_spotify();
    void disconnect_from_spotify();
    void connect_to_apple_music();
    void handle_disconnect_apple_music();
    // Slot of the Apple Music dialog's `apple_music_connected`; the token is not used.
    void handle_apple_music_connected(const QString& token);

    // Records the platform, reflects the live state and emits `platform_changed`.
    void _set_platform(const QString& platform);
    // Shows the live state on the widgets; the argument is not used.
    void _apply_platform_ui(const QString& platform = QString());
    bool _is_spotify_active() const;
    // Reads users/<uid>/appleMusic/userToken now; a failed read counts as false.
    bool _is_apple_active() const;
    // (effective platform, whether `platform` differs from it).
    std::pair<QString, bool> _detect_active_platform() const;

    // The Spotify authorisation worker, on its own background thread. It
    // touches nothing of the manager: its outcome goes to the GUI thread by
    // queued calls, which find out there whether the manager still exists.
    using Handle = std::shared_ptr<const QPointer<MusicPlatformManager>>;
    static void authenticate_user_thread(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target, int attempt);
    static void _authenticate_user_thread(std::shared_ptr<SpotifyPKCEAuth> auth, Handle target, int attempt);
    // The success step, on the GUI thread.
    void _authentication_successful(std::shared_ptr<SpotifyWebApi> client);
    // Slot of `spotify_error`.
    void _handle_spotify_error(const QString& kind, const QString& message);
    // "blocked" for a refusal by Spotify's app admission, else "generic".
    static QString _interpret_spotify_error(const SpotifyError& error);
    void _show_spotify_blocked_dialog(const QString& detail_message);
    void show_retry_dialog(const QString& message);
    void _show_retry_dialog(const QString& message);
    // Runs `func` on the GUI thread after the current event.
    static void run_in_gui_thread(std::function<void()> func);
    // The support mail of the approval dialog for the user's e-mail address.
    static QUrl support_mail_url(const QString& user_email);

    // Local music.
    // The library folder, created (with its parents) when missing.
    static QString get_local_library_dir();
    QString local_playlist_path() const { return playlist_path_; }
    PlaylistData load_local_playlist() const;
    void open_local_playlist_dialog();
    // Saves a new entry list and brings the live playlist in line with it.
    void handle_local_playlist_updated(const PlaylistData& playlist_data);
    void connect_to_local_music();
    void disconnect_from_local_music();
    // The local player's `play_row`, registered by the main window.
    void set_play_row_handler(std::function<void(int)> handler);
    // Connects the local platform, then plays the row once the switch has
    // been handled (a queued call).
    void _handle_play_row_request(int row);
    // The live playlist; it lives as long as this widget.
    LocalPlaylist* local_playlist() const { return live_playlist_; }
    // The playlist dialog while it is open.
    LocalMusicDialog* open_dialog() const;

    // Shows the Spotify consent page's address when no browser could be
    // opened for it: selectable, with a button that copies it.
    void show_login_address(const QUrl& consent_page);

    // The login watchdog of the latest Connect.
    QTimer* login_watchdog() const;

    QPushButton* login_button = nullptr;
    QPushButton* disconnect_button = nullptr;
    QPushButton* apple_button = nullptr;
    QPushButton* disconnect_apple_music_btn = nullptr;
    QPushButton* local_music_button = nullptr;
    QLabel* status_label = nullptr;

signals:
    void platform_changed(const QString& platform);
    void spotify_disconnected();
    void spotify_error(const QString& kind, const QString& message);

private:
    // The Spotify login's half of this widget: it sets the Spotify fields and widgets.
    friend class SpotifyLoginFlow;

    void build_widgets();
    void read_stored_platform();
    void build_live_playlist();
    // Hands the row to the registered play-row handler, or says there is none.
    void play_row_with_handler(int row);
    QString spotify_status_text() const;
    DbRef user_ref() const;
    QWidget* box_parent();

    FirebaseAuth auth;
    QString current_user_id;
    std::shared_ptr<SpotifyWebApi> spotify_client_;
    QString connected_user_display_name_;
    QString platform_;

    LocalPlaylist* live_playlist_ = nullptr;
    QString playlist_path_;
    std::function<void(int)> play_row_handler_;
    QPointer<LocalMusicDialog> open_dialog_;

    Handle self_;
    std::unique_ptr<SpotifyLoginFlow> spotify_login_;
};
