#pragma once

#include "Authcation/FirebaseAuth.h"
#include "Handlers/NowPlayingSource.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class ControlPanel;
class ImageManager;
class ImagePanel;
class LyricsManager;
class Main;
class MusicPlatformManager;
class NavPanel;
class PeriodicCall;
class PlaybackLayer;
class PromptManager;
class QTimer;
class RightSidePanel;
class SpotifyWebApi;
class userPromptManger;

// The main window: the navigation bar, the picture area, the control panel
// and the right-hand panel with the platform manager. It conducts: it builds
// the playback layer for the platform in use (see PlaybackLayer), starts and
// stops generation, polls the session every 5 seconds while started and brings
// the song labels, the prompt view and the pictures up to date, rebuilds the
// layer when the platform changes, and gives the user's place on the image
// server back when it closes.
//
// Everything runs on the GUI thread; the service calls of each action are
// bounded by a UserActionDeadline, the poll's query by a PeriodicCall.
class GUIHandler : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPollIntervalMs = 5000;
    // The style catalogue's names, in its order.
    static const QStringList kStyleNames;

    // `api_key` is the key slot name (the name of the variable holding the
    // image-service key), handed on to every session.
    GUIHandler(const QString& user_id, const QString& api_key, QWidget* parent = nullptr);
    ~GUIHandler() override;

    const QString user_id;
    const QString api_key;
    FirebaseAuth auth;
    // "spotify", "apple", "local" or "null": what the window works with.
    QString platform = QStringLiteral("null");
    std::shared_ptr<SpotifyWebApi> spotify_client;
    // Empty while no display name is known.
    QString connected_spotify_user;
    // The feedback read at the last poll.
    std::vector<std::string> feedback_list;

    NavPanel* nav_panel = nullptr;
    ImagePanel* image_panel = nullptr;
    ImageManager* image_manager = nullptr;
    ControlPanel* control_panel = nullptr;
    RightSidePanel* right_side_panel = nullptr;
    LyricsManager* lyrics_manager = nullptr;
    userPromptManger* user_prompt_manager = nullptr;
    PromptManager* prompt_manager = nullptr;
    MusicPlatformManager* music_platform_manager = nullptr;
    QTimer* update_timer = nullptr;
    PlaybackLayer* playback_layer = nullptr;

    // The current generation session, or null.
    std::shared_ptr<Main> main() const;
    // The controls mounted in the control panel, or null.
    QWidget* playback_controls() const;

    // The song label's text: a link to `url` when there is one (a local
    // file's path becomes a file address), else the plain name; both escaped.
    static QString song_link(const QString& name, const QString& url);

public slots:
    void start_backend();
    void stop_backend();
    void update_song_info();
    // The session added a picture: the image controller gets the address
    // list at once, rather than at the next poll.
    void show_new_picture(const QString& address, const QString& prompt);
    void handle_backend_error(const QString& message);
    void apply_platform_change(const QString& new_platform);
    void apply_spotify_platform_change();
    void handle_spotify_disconnected();
    void teardown_playback_layer();
    // Builds the playback layer for the stored platform.
    void insert_playback_controls();
    void clear_spotify_cache_on_startup();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    void setup_connections();
    void setup_timers();
    // users/<uid>/info/platform, or "null" (logging `failure_prefix` and the
    // error) when the read fails; remembers whether it failed.
    QString read_stored_platform(const std::string& failure_prefix);
    // Whether users/<uid>/appleMusic/userToken holds a token; a failed read
    // is logged and counts as none.
    bool apple_token_present();
    void build_stored_apple_session();
    void show_song(const SongRecord& song);

    std::unique_ptr<PeriodicCall> poll_call_;
    bool released_ = false;
    // The last read of the stored platform failed (a time-out, a refusal):
    // `platform` then holds "null" for want of the stored value.
    bool stored_platform_unread_ = false;
};
