#include "Handlers/AppleMusicSocketListener.h"

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/ThreadEntry.h"
#include "Core/TimeSource.h"
#include "Handlers/AppleMusicConnections.h"
#include "Handlers/AppleNowPlayingMessage.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>

namespace {

// Far more than any track report needs; a bigger message or frame closes its
// connection. The frame limit matters as much: a frame is buffered whole
// before the message limit is looked at.
constexpr quint64 kMaxMessageBytes = 64 * 1024;

long long clamp_at_zero(long long value) { return value < 0 ? 0 : value; }

// `text` with its control characters written as escapes, so that a song name
// cannot break, forge or garble a log line.
std::string printable(const std::string& text)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) { // C1 controls, U+0080..U+009F
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0x0f];
            ++i;
        } else if (c == 0xe2 && next == 0x80 && (after == 0xa8 || after == 0xa9)) { // line and paragraph separators
            out += after == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

long long nearest_second(long long milliseconds)
{
    return std::llround(static_cast<double>(milliseconds) / 1000.0);
}

// How often the server thread looks for requests from other threads. They
// reach it through the run's mutex-guarded fields rather than as Qt events
// posted across threads, which ThreadSanitizer cannot follow.
constexpr int kRequestPollMs = 20;

} // namespace

// One start..stop cycle of the server thread.
struct AppleMusicSocketListener::ServerRun {
    enum class Phase { Starting, Listening, Failed, Finished };

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Starting;
    bool stop_requested = false;
    // Ticks asked for by run_ticks_for_testing: not yet run, and the number
    // of requests made and served so far.
    int ticks_pending = 0;
    unsigned long tick_requests = 0;
    unsigned long tick_requests_served = 0;
    // Server thread only.
    QTimer* ticker = nullptr;
    bool ticker_failed = false;
    std::shared_ptr<TimeSource> time;
    // Written on the server thread, read anywhere.
    std::atomic<int> open_connections{0};

    void set_phase(Phase next)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            phase = next;
        }
        changed.notify_all();
    }
};

AppleMusicSocketListener::AppleMusicSocketListener(int port, int tick_interval_ms)
    : port_(port), tick_interval_ms_(tick_interval_ms), time_(TimeSource::system())
{
}

void AppleMusicSocketListener::set_time_source(std::shared_ptr<TimeSource> time)
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    time_ = std::move(time);
}

int AppleMusicSocketListener::open_connections() const
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    return run_ ? run_->open_connections.load() : 0;
}

AppleMusicSocketListener::~AppleMusicSocketListener()
{
    stop();
    std::lock_guard<std::mutex> lock(control_mutex_);
    for (const auto& thread : threads_)
        thread->wait();
}

void AppleMusicSocketListener::start()
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_.load())
        return;
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [](const std::unique_ptr<QThread>& thread) { return thread->isFinished(); }),
                   threads_.end());
    running_.store(true);
    run_ = std::make_shared<ServerRun>();
    run_->time = time_;
    std::shared_ptr<ServerRun> run = run_;
    std::unique_ptr<QThread> thread(ThreadEntry::create("Apple Music listener", [this, run] { serve(run); }));
    thread->setObjectName(QStringLiteral("AppleMusicSocketListener"));
    thread->start();
    threads_.push_back(std::move(thread));
    Log::info("AppleMusicSocketListener started on port " + std::to_string(port_));
}

void AppleMusicSocketListener::stop()
{
    running_.store(false);
    std::shared_ptr<ServerRun> run;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        run = run_;
    }
    if (!run)
        return;
    std::lock_guard<std::mutex> lock(run->mutex);
    run->stop_requested = true;
}

void AppleMusicSocketListener::serve(const std::shared_ptr<ServerRun>& run)
{
    QEventLoop loop;
    QWebSocketServer server(QStringLiteral("Lumetto"), QWebSocketServer::NonSecureMode);
    QObject::connect(&server, &QWebSocketServer::originAuthenticationRequired, &check_origin);
    if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port_))) {
        Log::error("[AppleMusicSocketListener] Cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " +
                   server.errorString().toStdString());
        run->set_phase(ServerRun::Phase::Failed);
        return;
    }

    AppleMusicConnections open([run](int count) { run->open_connections.store(count); });
    QObject::connect(&server, &QWebSocketServer::newConnection, [&server, &open, this, run] {
        while (QWebSocket* socket = server.nextPendingConnection())
            if (open.admit(socket, socket->peerAddress().toString(), run->time->now()))
                watch(socket, open, run);
    });

    QTimer ticker;
    run->ticker = &ticker;
    if (tick_interval_ms_ > 0) {
        ticker.setInterval(tick_interval_ms_);
        QObject::connect(&ticker, &QTimer::timeout, [this, run] { guarded_tick(*run); });
        ticker.start();
    }

    QTimer requests;
    requests.setInterval(kRequestPollMs);
    QObject::connect(&requests, &QTimer::timeout, [this, run, &ticker, &loop, &open] {
        open.close_silent(run->time->now());
        serve_requests(*run, ticker, loop);
    });
    requests.start();
    if (enter_listening(*run))
        loop.exec();
    requests.stop();
    ticker.stop();
    run->ticker = nullptr;
    open.close_all();
    server.close();
    run->set_phase(ServerRun::Phase::Finished);
}

void AppleMusicSocketListener::check_origin(QWebSocketCorsAuthenticator* authenticator)
{
    const bool allowed = origin_allowed(authenticator->origin());
    authenticator->setAllowed(allowed);
    if (!allowed)
        Log::warning("[AppleMusicSocketListener] Refused a connection from origin " +
                     printable(authenticator->origin().toStdString()));
}

bool AppleMusicSocketListener::enter_listening(ServerRun& run)
{
    bool stop_first = false;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        stop_first = run.stop_requested;
        if (!stop_first)
            run.phase = ServerRun::Phase::Listening;
    }
    run.changed.notify_all();
    return !stop_first;
}

void AppleMusicSocketListener::serve_requests(ServerRun& run, QTimer& ticker, QEventLoop& loop)
{
    bool stop_now = false;
    bool ticks_asked = false;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        stop_now = run.stop_requested;
        ticks_asked = run.tick_requests_served < run.tick_requests;
    }
    if (stop_now) {
        ticker.stop();
        loop.quit();
    } else if (ticks_asked) {
        run_requested_ticks(run);
    }
}

void AppleMusicSocketListener::watch(QWebSocket* socket, AppleMusicConnections& open,
                                     const std::shared_ptr<ServerRun>& run)
{
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    const auto on_message = [this, socket, &open, run](const std::string& text) {
        const double now = run->time->now();
        open.heard(socket, now);
        try {
            handle_message(text, now);
        } catch (const std::exception& e) {
            Log::error(std::string("[AppleMusicSocketListener] WS error: ") + printable(e.what()));
            QObject::disconnect(socket, &QWebSocket::textMessageReceived, nullptr, nullptr);
            QObject::disconnect(socket, &QWebSocket::binaryMessageReceived, nullptr, nullptr);
            socket->close(QWebSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid message"));
        }
    };
    QObject::connect(socket, &QWebSocket::textMessageReceived,
                     [on_message](const QString& text) { on_message(text.toStdString()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                     [on_message](const QByteArray& data) { on_message(data.toStdString()); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
}

void AppleMusicSocketListener::guarded_tick(ServerRun& run)
{
    if (run.ticker_failed)
        return;
    try {
        tick(run.time->now());
    } catch (const std::exception& e) {
        Log::error(std::string("[AppleMusicSocketListener] ticker error: ") + e.what());
        run.ticker_failed = true;
        if (run.ticker)
            run.ticker->stop();
    }
}

void AppleMusicSocketListener::handle_message(const std::string& text, double now)
{
    const std::optional<Latest> track = AppleNowPlayingMessage::read(text, now);
    if (!track)
        return;
    const Latest& next = *track;
    const long long seconds = next.position_ms / 1000;

    bool new_track = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        new_track = !clock_track_id_ || *clock_track_id_ != next.id;
        latest_ = next;
        clock_track_id_ = next.id;
        clock_seconds_ = seconds;
    }
    const std::string name = printable(next.name);
    const std::string artist = printable(next.artist);
    if (new_track)
        Log::info("New track! Reset timer to " + std::to_string(seconds) + "s for " + name + " \u2014 " + artist);
    else
        Log::debug("\u2194Resync same track timer to " + std::to_string(seconds) + "s");
    Log::info("[Apple] " + name + " \u2014 " + artist + " (" + printable(next.album) + ") " +
              std::to_string(nearest_second(next.position_ms)) + "s/" +
              std::to_string(nearest_second(next.duration_ms)) + "s");
}

void AppleMusicSocketListener::tick(double now)
{
    long long seconds = 0;
    long long duration_ms = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!latest_ || latest_->id.empty() || !clock_track_id_ || *clock_track_id_ != latest_->id)
            return;
        ++clock_seconds_;
        duration_ms = latest_->duration_ms;
        if (duration_ms > 0) {
            // The clock stops at the end of the track.
            if (clock_seconds_ * 1000 >= duration_ms)
                clock_seconds_ = duration_ms / 1000;
            latest_->position_ms = std::min(duration_ms, clock_seconds_ * 1000);
        } else {
            latest_->position_ms = clock_seconds_ * 1000;
        }
        latest_->updated_at = now;
        seconds = clock_seconds_;
    }
    Log::debug("\u23f1 Timer tick: t=" + std::to_string(seconds) + "s (of " +
               (duration_ms > 0 ? std::to_string(duration_ms / 1000) : std::string("?")) + "s)");
}

std::optional<std::map<std::string, std::string>> AppleMusicSocketListener::find_current_song() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!latest_)
        return std::nullopt;
    return std::map<std::string, std::string>{
        {"id", latest_->id}, {"name", latest_->name}, {"artist", latest_->artist}, {"album", latest_->album}};
}

std::map<std::string, int> AppleMusicSocketListener::get_time_context() const
{
    long long elapsed = 0;
    long long length = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (latest_) {
            const long long duration_ms = latest_->duration_ms;
            length = duration_ms / 1000;
            elapsed = duration_ms > 0 ? std::min(clock_seconds_, length) : clock_seconds_;
        }
    }
    const auto to_int = [](long long value) {
        return static_cast<int>(std::min<long long>(clamp_at_zero(value), INT_MAX));
    };
    return {{"elapsed_time", to_int(elapsed)}, {"song_length", to_int(length)}};
}

long long AppleMusicSocketListener::get_local_seconds() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return clamp_at_zero(clock_seconds_);
}

AppleMusicSocketListener::Snapshot AppleMusicSocketListener::snapshot() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return Snapshot{latest_, clock_track_id_, clock_seconds_};
}

bool AppleMusicSocketListener::origin_allowed(const QString& origin)
{
    if (origin.isEmpty())
        return true;
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if (scheme == QLatin1String("file"))
        return host.isEmpty();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"))
        return true;

    const QUrl site(QString::fromStdString(Settings::product_site_url()));
    const int default_port = scheme == QLatin1String("https") ? 443 : 80;
    return site.isValid() && site.scheme().toLower() == scheme && site.host().toLower() == host &&
           site.port(default_port) == url.port(default_port);
}

bool AppleMusicSocketListener::wait_until_listening(int timeout_ms) const
{
    std::shared_ptr<ServerRun> run;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        run = run_;
    }
    if (!run)
        return false;
    std::unique_lock<std::mutex> lock(run->mutex);
    run->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&run] { return run->phase != ServerRun::Phase::Starting; });
    return run->phase == ServerRun::Phase::Listening;
}

bool AppleMusicSocketListener::wait_until_finished(int timeout_ms) const
{
    std::vector<QThread*> threads;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        for (const auto& thread : threads_)
            threads.push_back(thread.get());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (QThread* thread : threads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->wait(static_cast<unsigned long>(std::max<long long>(left.count(), 0))))
            return false;
    }
    return true;
}

bool AppleMusicSocketListener::run_ticks_for_testing(int count)
{
    std::shared_ptr<ServerRun> run;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        run = run_;
    }
    if (!run)
        return false;
    std::unique_lock<std::mutex> lock(run->mutex);
    if (run->phase != ServerRun::Phase::Listening || run->stop_requested)
        return false;
    run->ticks_pending += count;
    const unsigned long request = ++run->tick_requests;
    // false when the loop ended before the ticks ran
    return run->changed.wait_for(lock, std::chrono::seconds(10), [&run, request] {
        return run->tick_requests_served >= request || run->phase == ServerRun::Phase::Finished;
    }) && run->tick_requests_served >= request;
}

void AppleMusicSocketListener::run_requested_ticks(ServerRun& run)
{
    int count = 0;
    unsigned long requests = 0;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        count = run.ticks_pending;
        requests = run.tick_requests;
        run.ticks_pending = 0;
    }
    for (int i = 0; i < count; ++i)
        guarded_tick(run);
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.tick_requests_served = requests;
    }
    run.changed.notify_all();
}
