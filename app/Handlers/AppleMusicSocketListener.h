#pragma once

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AppleMusicConnections;
class QEventLoop;
class QThread;
class QTimer;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class TimeSource;

// The local WebSocket endpoint that the product's Apple Music player page
// reports its track to: a server on 127.0.0.1 running on a thread of its own
// with its own event loop. It keeps the last accepted "nowPlaying" message and
// its own position clock for the track, advanced by a ticker once a second.
//
// Only browser pages of the product web site or local pages may connect: a
// handshake carrying any other Origin is refused, so no other web site open in
// the user's browser can feed it. A frame or message beyond a small limit
// closes its connection, and positions and lengths are held to a sane range.
// A client may keep only a few connections open; all local pages share one
// address, so connections that outlive their page cannot keep the player
// page out: one silent for more than a minute is closed, and at the limit
// the one silent longest (for some seconds at least) makes room.
//
// start() and stop() come from the GUI thread; the query operations may be
// called from any thread and always see the values of one message or tick.
class AppleMusicSocketListener {
public:
    static constexpr int kDefaultPort = 9900;
    static constexpr int kTickIntervalMs = 1000;
    static constexpr int kMaxConnectionsPerClient = 8;
    // A connection that has sent nothing for longer is closed.
    static constexpr double kSilenceLimitSeconds = 60;
    // At the limit, a connection silent for this long may make room for a new one.
    static constexpr double kSilenceBeforeMakingRoomSeconds = 10;

    // Starts nothing. `tick_interval_ms` 0 creates no automatic ticker (tests
    // drive the clock with run_ticks_for_testing).
    explicit AppleMusicSocketListener(int port = kDefaultPort, int tick_interval_ms = kTickIntervalMs);
    ~AppleMusicSocketListener();
    AppleMusicSocketListener(const AppleMusicSocketListener&) = delete;
    AppleMusicSocketListener& operator=(const AppleMusicSocketListener&) = delete;

    // Starts the server thread, once; does nothing while the running flag is set.
    void start();
    // Clears the running flag and asks the server thread to end; returns at once.
    void stop();

    // Nothing before the first accepted message; then `id`, `name`, `artist`, `album`.
    std::optional<std::map<std::string, std::string>> find_current_song() const;
    // `elapsed_time` and `song_length` from the clock and the last message.
    std::map<std::string, int> get_time_context() const;
    // The position clock's seconds, never below 0.
    long long get_local_seconds() const;

    int port() const { return port_; }
    bool is_running() const { return running_.load(); }
    // The clock of `updated_at` and of the connections' silence; the real
    // one unless set before start().
    void set_time_source(std::shared_ptr<TimeSource> time);
    // Connections the current server holds open.
    int open_connections() const;

    // The last accepted message, with `duration_ms` and `position_ms` clamped at 0.
    struct Latest {
        std::string id;
        std::string name;
        std::string artist;
        std::string album;
        long long duration_ms = 0;
        long long position_ms = 0;
        double updated_at = 0.0; // wall-clock seconds
    };
    struct Snapshot {
        std::optional<Latest> latest;
        std::optional<std::string> clock_track_id;
        long long clock_seconds = 0;
    };
    // `latest` and the clock as one consistent copy.
    Snapshot snapshot() const;

    // Whether a browser page of this Origin may connect: no Origin at all (not
    // a browser), a local page (file://, localhost, 127.0.0.1, [::1]) or the
    // product web site. "null" is refused: any site can produce it from a
    // sandboxed frame.
    static bool origin_allowed(const QString& origin);

    // Waits until the current server listens (true) or has failed or ended (false).
    bool wait_until_listening(int timeout_ms) const;
    // Waits until every server thread this object started has ended.
    bool wait_until_finished(int timeout_ms) const;
    // Runs `count` ticks on the server thread and waits for them; false when
    // no server loop is running.
    bool run_ticks_for_testing(int count);

private:
    struct ServerRun;

    // The server thread, with its own event loop (see AppleMusicConnections
    // for what it keeps of the connections).
    void serve(const std::shared_ptr<ServerRun>& run);
    static void check_origin(QWebSocketCorsAuthenticator* authenticator);
    // Says the run listens, unless a stop came first; false then.
    static bool enter_listening(ServerRun& run);
    // Server thread: acts on a stop or on ticks asked for from other threads.
    void serve_requests(ServerRun& run, QTimer& ticker, QEventLoop& loop);
    // Server thread: reads the messages of an admitted connection.
    void watch(QWebSocket* socket, AppleMusicConnections& open, const std::shared_ptr<ServerRun>& run);
    // Throws on a message that is not JSON or holds wrongly typed values.
    void handle_message(const std::string& text, double now);
    void tick(double now);
    // One tick; a failing tick logs and ends the ticker for good.
    void guarded_tick(ServerRun& run);
    // Server thread: the ticks that run_ticks_for_testing asked for.
    void run_requested_ticks(ServerRun& run);

    const int port_;
    const int tick_interval_ms_;
    std::shared_ptr<TimeSource> time_; // under control_mutex_; each run keeps its own copy
    std::atomic<bool> running_{false};

    mutable std::mutex control_mutex_; // start/stop and the thread list
    std::shared_ptr<ServerRun> run_;
    std::vector<std::unique_ptr<QThread>> threads_;

    mutable std::mutex state_mutex_; // latest and the clock, written together
    std::optional<Latest> latest_;
    std::optional<std::string> clock_track_id_;
    long long clock_seconds_ = 0;
};
