#include "Authcation/SpotifyRedirectListener.h"

#include "Core/Log.h"
#include "Core/ThreadEntry.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

constexpr int kRequestReadTimeoutMs = 10000;
constexpr int kMaxRequestHead = 16 * 1024;

const char* const kPageDone =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumetto</title></head><body>"
    "<h2>The Spotify login is finished.</h2><p>You can close this window.</p></body></html>";
const char* const kPageFailed =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumetto</title></head><body>"
    "<h2>The Spotify login did not complete.</h2><p>You can close this window.</p></body></html>";
const char* const kPageNotOurs =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumetto</title></head><body>"
    "<h2>This answer does not belong to the Spotify login that Lumetto is waiting for.</h2>"
    "<p>You can close this window.</p></body></html>";

QByteArray http_answer(const char* status, const char* page)
{
    const QByteArray body(page);
    return QByteArray("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void reply(QTcpSocket& socket, const char* status, const char* page)
{
    socket.write(http_answer(status, page));
    socket.disconnectFromHost(); // after what was written has gone out
}

std::string describe_duration(int milliseconds)
{
    const int seconds = std::max(1, milliseconds / 1000);
    if (seconds >= 120)
        return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Compares without stopping at the first difference, so the answer's timing
// tells nothing about the expected text.
bool same_text(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differs = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
}

} // namespace

struct SpotifyRedirectListener::RequestHead {
    bool complete = false;
    std::optional<QUrl> target; // a GET request's target; nothing for anything else

    static RequestHead parse(const QByteArray& head)
    {
        RequestHead parsed;
        parsed.complete = head.contains("\r\n\r\n") || head.contains("\n\n");
        if (!parsed.complete)
            return parsed;
        const int line_end = head.indexOf('\n');
        const QList<QByteArray> parts = head.left(line_end < 0 ? head.size() : line_end).trimmed().split(' ');
        if (parts.size() != 3 || parts[0] != "GET" || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/"))
            return parsed;
        const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + parts[1]);
        if (url.isValid())
            parsed.target = url;
        return parsed;
    }
};

SpotifyRedirectListener::SpotifyRedirectListener(QString path, std::string state)
    : path_(std::move(path)), state_(std::move(state))
{
}

SpotifyRedirectListener::~SpotifyRedirectListener()
{
    close();
}

SpotifyError SpotifyRedirectListener::listen(quint16 port, int grace_ms)
{
    thread_ = ThreadEntry::start("Spotify redirect", [this, port, grace_ms] { serve(port, grace_ms); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return phase_ != Phase::Starting; });
    if (phase_ == Phase::Listening)
        return {};
    return SpotifyError::make(SpotifyError::Kind::System, "Could not listen on 127.0.0.1:" + std::to_string(port) +
                                                              " for the Spotify redirect: " + listen_error_);
}

std::optional<SpotifyRedirectListener::Redirect> SpotifyRedirectListener::wait_for_redirect(int timeout_ms,
                                                                                            SpotifyError* failure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ended = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
        return redirect_.has_value() || cancelled_ || phase_ == Phase::Closed;
    });
    if (redirect_)
        return redirect_;
    if (cancelled_)
        *failure = SpotifyError::make(SpotifyError::Kind::Cancelled,
                                      "The Spotify login was given up because a new one started.");
    else if (!ended)
        *failure = SpotifyError::make(SpotifyError::Kind::Login,
                                      "The Spotify login timed out: the browser did not come back within " +
                                          describe_duration(timeout_ms) + ".");
    else
        *failure = SpotifyError::make(SpotifyError::Kind::System, "The Spotify redirect listener stopped.");
    return std::nullopt;
}

void SpotifyRedirectListener::finish(bool done)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        login_done_ = done;
        request_ = Request::Finish;
    }
    join();
}

void SpotifyRedirectListener::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        if (request_ == Request::None)
            request_ = Request::ShutDown;
    }
    changed_.notify_all();
}

bool SpotifyRedirectListener::wait_closed(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return phase_ == Phase::Closed || phase_ == Phase::Failed; });
}

// Stops the loop (if it runs) and waits for the thread.
void SpotifyRedirectListener::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request_ == Request::None)
            request_ = Request::ShutDown;
    }
    join();
}

void SpotifyRedirectListener::join()
{
    if (thread_.joinable())
        thread_.join();
}

void SpotifyRedirectListener::set_phase(Phase next)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = next;
    }
    changed_.notify_all();
}

// --- the listener's thread ---------------------------------------------------------

void SpotifyRedirectListener::serve(quint16 port, int grace_ms)
{
    QEventLoop loop; // first: it gives this thread the event dispatcher that the server needs
    QTcpServer server;
    if (!bind(server, port, grace_ms))
        return;

    QTimer requests;
    QObject connections; // every open connection; deleted with it
    server_ = &server;
    loop_ = &loop;
    connections_ = &connections;
    QObject::connect(&server, &QTcpServer::newConnection, &requests, [this] { accept(); });
    QObject::connect(&requests, &QTimer::timeout, &requests, [this] { serve_requests(); });
    requests.start(kRequestPollMs);
    set_phase(Phase::Listening);
    loop.exec();

    requests.stop();
    server.close();
    held_ = nullptr;
    server_ = nullptr;
    loop_ = nullptr;
    connections_ = nullptr;
    // `connections` goes before the loop and the server, closing what is still open.
    set_phase(Phase::Closed);
}

bool SpotifyRedirectListener::bind(QTcpServer& server, quint16 port, int grace_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!server.listen(QHostAddress::LocalHost, port)) {
        const bool in_use = server.serverError() == QAbstractSocket::AddressInUseError;
        if (in_use && waited.elapsed() < grace_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listen_error_ = in_use ? std::string(kAddressInUse) : server.errorString().toStdString();
        }
        set_phase(Phase::Failed);
        return false;
    }
    return true;
}

// Acts on what was asked.
void SpotifyRedirectListener::serve_requests()
{
    Request request = Request::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request = request_;
    }
    if (request == Request::Finish)
        answer_redirect_and_shut_down();
    else if (request == Request::ShutDown)
        shut_down();
}

// The page of the redirect tells how the login ended.
void SpotifyRedirectListener::answer_redirect_and_shut_down()
{
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done = login_done_;
    }
    if (held_) {
        held_->write(http_answer("200 OK", done ? kPageDone : kPageFailed));
        held_->waitForBytesWritten(3000);
        held_->disconnectFromHost();
        if (held_ && held_->state() != QAbstractSocket::UnconnectedState)
            held_->waitForDisconnected(1000);
    }
    shut_down();
}

void SpotifyRedirectListener::shut_down()
{
    if (server_)
        server_->close();
    if (loop_)
        loop_->quit();
}

// Takes new connections. At the bound the oldest one still waiting for its
// request goes, so that a flood of idle connections cannot shut out the browser.
void SpotifyRedirectListener::accept()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(connections_);
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [](const QPointer<QTcpSocket>& gone) { return gone.isNull(); }),
                       waiting_.end());
        if (waiting_.size() >= kMaxWaitingConnections) {
            QTcpSocket* oldest = waiting_.front();
            waiting_.pop_front();
            oldest->abort();
            oldest->deleteLater();
        }
        waiting_.push_back(socket);
        watch(socket);
    }
}

// Reads the connection's request head, for kRequestReadTimeoutMs at most.
void SpotifyRedirectListener::watch(QTcpSocket* socket)
{
    auto head = std::make_shared<QByteArray>();
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    QObject::connect(idle, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    idle->start(kRequestReadTimeoutMs);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
        if (socket != held_)
            socket->deleteLater();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, idle] {
        *head += socket->readAll();
        const RequestHead request = RequestHead::parse(*head);
        if (!request.complete && head->size() < kMaxRequestHead)
            return;
        idle->stop();
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), socket), waiting_.end());
        serve_request(*socket, request);
    });
}

// One whole request head (or too long a one).
void SpotifyRedirectListener::serve_request(QTcpSocket& socket, const RequestHead& request)
{
    if (!request.complete || !request.target)
        return reply(socket, "400 Bad Request", kPageFailed);
    const QString target_path = request.target->path().isEmpty() ? QStringLiteral("/") : request.target->path();
    if (target_path != path_)
        return reply(socket, "404 Not Found", kPageFailed);

    const QUrlQuery query(*request.target);
    Redirect redirect;
    redirect.code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
    redirect.error = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
    redirect.state = query.queryItemValue("state", QUrl::FullyDecoded).toStdString();
    const bool answers = !redirect.code.empty() || !redirect.error.empty();
    if (!answers || !take(redirect)) {
        if (answers)
            Log::warning("[AUTH] A request to the Spotify redirect address did not belong to this login; "
                         "still waiting for the real one.");
        return reply(socket, "400 Bad Request", answers ? kPageNotOurs : kPageFailed);
    }
    held_ = &socket;
    QObject::connect(&socket, &QObject::destroyed, [this] { held_ = nullptr; });
    changed_.notify_all();
}

bool SpotifyRedirectListener::take(const Redirect& redirect)
{
    if (!same_text(redirect.state, state_))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (redirect_ || cancelled_)
        return false;
    redirect_ = redirect;
    return true;
}
