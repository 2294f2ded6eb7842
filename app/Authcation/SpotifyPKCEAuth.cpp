#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/Env.h"
#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/Settings.h"
#include "Core/ThreadEntry.h"
#include "Core/env_loader.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const char* const kScopes[] = {"user-read-currently-playing", "user-read-playback-state",
                               "user-modify-playback-state", "streaming", "user-read-email"};

const char* const kAddressInUse = "Address already in use";
constexpr int kDefaultRedirectPort = 5000;
constexpr long kTokenRequestTimeoutMs = 20000;
constexpr int kRequestReadTimeoutMs = 10000;
constexpr int kMaxRequestHead = 16 * 1024;
// After a holder of the port was killed, the kernel needs a moment to release it.
constexpr int kPortReleaseGraceMs = 3000;

std::string join_scopes()
{
    std::string joined;
    for (const char* scope : kScopes)
        joined += (joined.empty() ? "" : " ") + std::string(scope);
    return joined;
}

std::string random_state()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex().toStdString();
}

// Opens the consent page; when no browser takes it, says so and hands the
// address to `unavailable` (GUI thread).
void open_on_gui_thread(const QUrl& url, const SpotifyPKCEAuth::BrowserUnavailable& unavailable)
{
    if (QDesktopServices::openUrl(url))
        return;
    Log::print("Could not open the web browser for the Spotify login.");
    if (unavailable)
        unavailable(url);
}

// The browser is the desktop's business: from a background thread the request
// is posted to the GUI thread, which owns the desktop services.
void open_in_browser(const std::string& address, const SpotifyPKCEAuth::BrowserUnavailable& unavailable)
{
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode);
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        GuiThreadCalls::post([url, unavailable] { open_on_gui_thread(url, unavailable); });
        return;
    }
    open_on_gui_thread(url, unavailable);
}

// What the browser brought back to the redirect address.
struct Redirect {
    std::string code;
    std::string error;
    std::string state;
};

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

// One request head, as far as the listener cares about it.
struct RequestHead {
    bool complete = false;
    std::optional<QUrl> target; // a GET request's target; nothing for anything else
};

RequestHead parse_request_head(const QByteArray& head)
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

QByteArray http_answer(const char* status, const char* page)
{
    const QByteArray body(page);
    return QByteArray("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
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

// The HTTP listener on 127.0.0.1 for the browser's redirect. It serves on a
// thread of its own with its own event loop, so that any number of
// connections are read side by side and an idle one holds up nobody; the
// login's thread only waits for the outcome.
//
// Only a request for the redirect path carrying this login's `state` and a
// `code` or an `error` is the redirect; anything else is answered at once
// (404 for other paths, 400 for a forged or stray answer) and the wait goes
// on. The redirect's page is held back until `finish` tells how the login
// ended.
class RedirectListener {
public:
    RedirectListener(QString path, std::string state) : path_(std::move(path)), state_(std::move(state)) {}
    ~RedirectListener() { close(); }
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    // Binds 127.0.0.1:`port`; while the port is in use it tries again for up to `grace_ms`.
    SpotifyError listen(quint16 port, int grace_ms)
    {
        thread_ = ThreadEntry::start("Spotify redirect", [this, port, grace_ms] { serve(port, grace_ms); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return phase_ != Phase::Starting; });
        if (phase_ == Phase::Listening)
            return {};
        return SpotifyError::make(SpotifyError::Kind::System, "Could not listen on 127.0.0.1:" + std::to_string(port) +
                                                                  " for the Spotify redirect: " + listen_error_);
    }

    // Blocks until the redirect arrives, `timeout_ms` have passed or `cancel` was called.
    std::optional<Redirect> wait_for_redirect(int timeout_ms, SpotifyError* failure)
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

    // Answers the redirect's page, then stops listening and waits for the thread.
    void finish(bool done)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            login_done_ = done;
            request_ = Request::Finish;
        }
        join();
    }

    // From any thread: ends the wait as given up and frees the port.
    void cancel()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            if (request_ == Request::None)
                request_ = Request::ShutDown;
        }
        changed_.notify_all();
    }

    // Waits until the port is free again.
    bool wait_closed(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [this] { return phase_ == Phase::Closed || phase_ == Phase::Failed; });
    }

private:
    enum class Phase { Starting, Listening, Failed, Closed };

    // What other threads ask of the listener's thread, which looks every
    // kRequestPollMs: requests go through this mutex-guarded field rather than
    // as Qt events posted across threads, which ThreadSanitizer cannot follow.
    enum class Request { None, Finish, ShutDown };
    static constexpr int kRequestPollMs = 20;

    // Stops the loop (if it runs) and waits for the thread.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (request_ == Request::None)
                request_ = Request::ShutDown;
        }
        join();
    }

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Listener's thread: acts on what was asked.
    void serve_requests()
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

    void set_phase(Phase next)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_ = next;
        }
        changed_.notify_all();
    }

    // The listener's thread.
    void serve(quint16 port, int grace_ms)
    {
        QEventLoop loop; // first: it gives this thread the event dispatcher that the server needs
        QTcpServer server;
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
            return;
        }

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

    // Listener's thread: the page of the redirect tells how the login ended.
    void answer_redirect_and_shut_down()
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

    // Listener's thread.
    void shut_down()
    {
        if (server_)
            server_->close();
        if (loop_)
            loop_->quit();
    }

    // Listener's thread: takes new connections. At the bound the oldest one
    // still waiting for its request goes, so that a flood of idle
    // connections cannot shut out the browser.
    void accept()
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
                const RequestHead request = parse_request_head(*head);
                if (!request.complete && head->size() < kMaxRequestHead)
                    return;
                idle->stop();
                QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
                waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), socket), waiting_.end());
                serve_request(*socket, request);
            });
        }
    }

    // Listener's thread: one whole request head (or too long a one).
    void serve_request(QTcpSocket& socket, const RequestHead& request)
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
        bool taken = false;
        if (answers && same_text(redirect.state, state_)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!redirect_ && !cancelled_) {
                redirect_ = redirect;
                taken = true;
            }
        }
        if (!taken) {
            if (answers)
                Log::warning("[AUTH] A request to the Spotify redirect address did not belong to this login; "
                             "still waiting for the real one.");
            return reply(socket, "400 Bad Request", answers ? kPageNotOurs : kPageFailed);
        }
        held_ = &socket;
        QObject::connect(&socket, &QObject::destroyed, [this] { held_ = nullptr; });
        changed_.notify_all();
    }

    static void reply(QTcpSocket& socket, const char* status, const char* page)
    {
        socket.write(http_answer(status, page));
        socket.disconnectFromHost(); // after what was written has gone out
    }

    static constexpr size_t kMaxWaitingConnections = 16;

    const QString path_;
    const std::string state_;
    // A plain thread, so that joining it orders its last steps before our
    // destruction for every tool; its event loop is Qt's all the same.
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Starting;
    std::string listen_error_;
    std::optional<Redirect> redirect_;
    bool cancelled_ = false;
    bool login_done_ = false;
    Request request_ = Request::None;

    // Listener's thread only.
    QTcpServer* server_ = nullptr;
    QEventLoop* loop_ = nullptr;
    QObject* connections_ = nullptr;
    QTcpSocket* held_ = nullptr; // the redirect's connection, answered by finish
    std::deque<QPointer<QTcpSocket>> waiting_; // connections whose request has not come yet, oldest first
};

// The login that waits for its redirect in this process, if any: a new login
// ends it, so that an abandoned one never holds the port against the next.
class PendingLogin {
public:
    static void end_previous()
    {
        std::shared_ptr<RedirectListener> previous;
        {
            std::lock_guard<std::mutex> lock(mutex());
            previous = current().lock();
            current().reset();
        }
        if (!previous)
            return;
        previous->cancel();
        previous->wait_closed(5000);
    }
    static void set(const std::shared_ptr<RedirectListener>& listener)
    {
        std::lock_guard<std::mutex> lock(mutex());
        current() = listener;
    }
    static void clear(const std::shared_ptr<RedirectListener>& listener)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (current().lock() == listener)
            current().reset();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::weak_ptr<RedirectListener>& current()
    {
        static std::weak_ptr<RedirectListener> instance;
        return instance;
    }
};

// Writes the token information where only its owner can read it, atomically.
void write_token_cache(const std::string& path, const nlohmann::json& token_info)
{
    const std::string error = PrivateFile::write_atomically(path, token_info.dump());
    if (!error.empty())
        Log::warning("Couldn't write the Spotify token cache: " + error);
}

// One run of the Authorization Code grant with the fixed parameters.
class AuthorizationCodeFlow {
public:
    AuthorizationCodeFlow(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                          std::optional<std::string> redirect_uri, std::string scope, std::string cache_path,
                          SpotifyPKCEAuth::BrowserUnavailable browser_unavailable)
        : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
          redirect_uri_(std::move(redirect_uri)), scope_(std::move(scope)), cache_path_(std::move(cache_path)),
          browser_unavailable_(std::move(browser_unavailable))
    {
    }

    // A cached token that is still good for our scopes, or nothing.
    std::optional<nlohmann::json> cached_token() const
    {
        std::ifstream in(cache_path_);
        if (!in)
            return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        auto info = nlohmann::json::parse(text.str(), nullptr, false);
        if (info.is_discarded() || !info.is_object() || !info.contains("access_token") ||
            !info["access_token"].is_string() || info["access_token"].get<std::string>().empty())
            return std::nullopt;
        if (info.contains("expires_at") && info["expires_at"].is_number() &&
            info["expires_at"].get<double>() < static_cast<double>(std::time(nullptr)) + 60)
            return std::nullopt;
        if (info.contains("scope") && info["scope"].is_string()) {
            const std::string granted = " " + info["scope"].get<std::string>() + " ";
            for (const char* wanted : kScopes)
                if (granted.find(" " + std::string(wanted) + " ") == std::string::npos)
                    return std::nullopt;
        }
        return info;
    }

    // Consent page in the browser, redirect, code exchange. `token_info` is
    // the Accounts service's answer (null when it gave none that reads as an
    // object); it is also written to the cache file when it holds a token.
    SpotifyError run_interactive(nlohmann::json& token_info, int port_grace_ms, int redirect_timeout_ms) const
    {
        token_info = nullptr;
        for (const auto& [value, name] : {std::pair{&client_id_, "SPOTIFY_CLIENT_ID"},
                                          std::pair{&client_secret_, "SPOTIFY_CLIENT_SECRET"},
                                          std::pair{&redirect_uri_, "SPOTIFY_REDIRECT_URL"}}) {
            if (!*value || value->value().empty())
                return SpotifyError::make(SpotifyError::Kind::Login,
                                          std::string("Spotify is not configured: ") + name + " is not set.");
        }
        const QUrl redirect = QUrl(QString::fromStdString(*redirect_uri_), QUrl::StrictMode);
        if (!redirect.isValid() || redirect.scheme() != "http" || redirect.host().isEmpty())
            return SpotifyError::make(SpotifyError::Kind::Login,
                                      "Spotify is not configured: SPOTIFY_REDIRECT_URL is not a local http address.");
        const int port = redirect.port(80);
        const QString path = redirect.path().isEmpty() ? QStringLiteral("/") : redirect.path();

        PendingLogin::end_previous();
        const std::string state = random_state();
        const auto listener = std::make_shared<RedirectListener>(path, state);
        if (SpotifyError failure = listener->listen(static_cast<quint16>(port), port_grace_ms))
            return failure;
        PendingLogin::set(listener);
        const SpotifyError outcome = consent_and_exchange(*listener, state, redirect_timeout_ms, token_info);
        PendingLogin::clear(listener);
        return outcome;
    }

private:
    SpotifyError consent_and_exchange(RedirectListener& listener, const std::string& state, int redirect_timeout_ms,
                                      nlohmann::json& token_info) const
    {
        open_in_browser(Settings::spotify_accounts_base_url() + "/authorize?" +
                        HttpClient::form_encode({{"client_id", *client_id_},
                                                 {"response_type", "code"},
                                                 {"redirect_uri", *redirect_uri_},
                                                 {"scope", scope_},
                                                 {"state", state},
                                                 {"show_dialog", "true"}}),
                        browser_unavailable_);

        SpotifyError failure;
        const std::optional<Redirect> answer = listener.wait_for_redirect(redirect_timeout_ms, &failure);
        if (!answer)
            return failure;
        // The listener hands over only a redirect that carries our state.
        SpotifyError outcome;
        if (!answer->error.empty())
            outcome = SpotifyError::make(SpotifyError::Kind::Authorization,
                                         "Spotify authorisation failed: " + answer->error);
        else
            outcome = exchange(answer->code, token_info);
        listener.finish(!outcome && token_info.is_object() && token_info.contains("access_token"));
        return outcome;
    }

    SpotifyError exchange(const std::string& code, nlohmann::json& token_info) const
    {
        HttpRequest request;
        request.method = "POST";
        request.url = Settings::spotify_accounts_base_url() + "/api/token";
        request.timeout_ms = kTokenRequestTimeoutMs;
        request.carries_credentials = true;
        const QByteArray credentials = QByteArray::fromStdString(*client_id_ + ":" + *client_secret_).toBase64();
        request.headers.emplace_back("Authorization", "Basic " + credentials.toStdString());
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = HttpClient::form_encode(
            {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", *redirect_uri_}});
        const HttpResponse response = HttpClient::send(request);
        if (!response.transport_ok())
            return SpotifyError::make(SpotifyError::Kind::Transport,
                                      "Could not reach the Spotify Accounts service: " + response.error);
        if (!response.ok())
            return SpotifyError::make(SpotifyError::Kind::Authorization,
                                      "The Spotify Accounts service refused the code exchange (HTTP " +
                                          std::to_string(response.status) + "): " +
                                          spotify_error_message(response.body),
                                      response.status);
        auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return {};
        token_info = std::move(parsed);
        const auto token = token_info.find("access_token");
        if (token != token_info.end() && token->is_string() && !token->get<std::string>().empty())
            write_token_cache(cache_path_, cache_entry(token_info));
        return {};
    }

    // What the cache keeps of a token answer: the access token, its scopes and
    // when it lapses. The refresh token stays out: nothing here renews a token,
    // and a refresh token on disk would outlive the login.
    static nlohmann::json cache_entry(const nlohmann::json& token_info)
    {
        nlohmann::json entry = {{"access_token", token_info["access_token"]}};
        const auto scope = token_info.find("scope");
        if (scope != token_info.end() && scope->is_string())
            entry["scope"] = *scope;
        const auto expires_in = token_info.find("expires_in");
        if (expires_in != token_info.end() && expires_in->is_number()) {
            const double seconds = std::clamp(expires_in->get<double>(), 0.0, 10.0 * 365 * 24 * 3600);
            entry["expires_at"] = static_cast<long long>(std::time(nullptr)) + static_cast<long long>(seconds);
        }
        return entry;
    }

    std::optional<std::string> client_id_;
    std::optional<std::string> client_secret_;
    std::optional<std::string> redirect_uri_;
    std::string scope_;
    std::string cache_path_;
    SpotifyPKCEAuth::BrowserUnavailable browser_unavailable_;
};

// The TCP port of the redirect address; the usual 5000 when it names none.
int redirect_port(const std::optional<std::string>& redirect_uri)
{
    if (!redirect_uri)
        return kDefaultRedirectPort;
    const QUrl url(QString::fromStdString(*redirect_uri), QUrl::StrictMode);
    const int port = url.isValid() ? url.port(-1) : -1;
    if (port > 0)
        return port;
    return url.isValid() && url.scheme() == QLatin1String("http") ? 80 : kDefaultRedirectPort;
}

#ifndef Q_OS_WIN
// A whole decimal process id, or 0.
qint64 parse_pid(const std::string& entry)
{
    if (entry.empty() || entry.size() > 10)
        return 0;
    qint64 pid = 0;
    for (const char c : entry) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid <= 0x7fffffff ? pid : 0;
}

// The processes in `lsof -Fpn` output that listen on `port` of 127.0.0.1 or
// of the wildcard address (IPv4 or IPv6): those, and only those, keep the
// redirect listener from binding 127.0.0.1. A listener on another address is
// some other program's business. In order, each once.
std::vector<qint64> loopback_listeners(const std::string& lsof_output, int port)
{
    const std::string suffix = ":" + std::to_string(port);
    const std::set<std::string> blocking = {"127.0.0.1" + suffix, "*" + suffix, "0.0.0.0" + suffix, "[::]" + suffix};
    std::vector<qint64> pids;
    qint64 pid = 0;
    std::istringstream lines(lsof_output);
    for (std::string line; std::getline(lines, line);) {
        line = trim_copy(line);
        if (line.empty())
            continue;
        if (line[0] == 'p') {
            pid = parse_pid(line.substr(1));
        } else if (line[0] == 'n' && pid != 0 && blocking.count(line.substr(1)) &&
                   std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

#endif

} // namespace

SpotifyPKCEAuth::SpotifyPKCEAuth()
{
    load_environment();
    client_id = Env::get("SPOTIFY_CLIENT_ID");
    client_secret = Env::get("SPOTIFY_CLIENT_SECRET");
    redirect_uri = Env::get("SPOTIFY_REDIRECT_URL");
    scope = join_scopes();
    cache_path = default_cache_path();
    clear_cache();
}

void SpotifyPKCEAuth::set_browser_unavailable_handler(BrowserUnavailable handler)
{
    browser_unavailable_ = std::move(handler);
}

void SpotifyPKCEAuth::set_redirect_timeout_ms(int timeout_ms)
{
    redirect_timeout_ms_.store(std::max(1, timeout_ms));
}

int SpotifyPKCEAuth::redirect_timeout_ms() const
{
    return redirect_timeout_ms_.load();
}

std::string SpotifyPKCEAuth::default_cache_path()
{
    return QDir::homePath().toStdString() + "/.spotify_cache";
}

std::string SpotifyPKCEAuth::trial_limited_message()
{
    return "Spotify login failed.\n\nThis app is currently in trial mode with limited Spotify access.\n"
           "If you're seeing this message, you're likely not on the approved tester list.\n\n"
           "Please email **" +
           Settings::support_email() +
           "** to request temporary access.\nWe'll be happy to grant you a trial slot if available.\n\n"
           "Restart the app after approval.";
}

std::string SpotifyPKCEAuth::denied_message()
{
    return "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user limit.\n"
           "Please contact " +
           Settings::support_email() + " to request access.";
}

void SpotifyPKCEAuth::clear_cache()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path(cache_path);
    PrivateFile::remove_leftovers(cache_path);
    const auto status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        Log::print("Error clearing Spotify cache: " + error.message());
        return;
    }
    if (!fs::exists(status)) {
        Log::print("No Spotify cache found.");
        return;
    }
    if (!fs::remove(path, error) || error) {
        Log::print("Error clearing Spotify cache: " + (error ? error.message() : std::string("not removed")));
        return;
    }
    Log::print("Spotify cache cleared.");
}

std::shared_ptr<SpotifyWebApi> SpotifyPKCEAuth::client() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spotify_client;
}

std::optional<nlohmann::json> SpotifyPKCEAuth::profile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_info;
}

SpotifyAuthResult SpotifyPKCEAuth::authenticate()
{
    if (auto existing = client())
        return {existing, {}};

    nlohmann::json token_info;
    AuthorizationCodeFlow first(client_id, client_secret, redirect_uri, scope, cache_path, browser_unavailable_);
    if (auto cached = first.cached_token()) {
        token_info = std::move(*cached);
    } else if (SpotifyError failure = first.run_interactive(token_info, 0, redirect_timeout_ms())) {
        if (failure.kind == SpotifyError::Kind::System && failure.message.find(kAddressInUse) != std::string::npos) {
            const int port = redirect_port(redirect_uri);
            Log::print("[AUTH] Port " + std::to_string(port) + " already in use. Attempting auto-clean...");
            const int killed = kill_port_holders(port);
            AuthorizationCodeFlow retry(client_id, client_secret, redirect_uri, scope, cache_path,
                                        browser_unavailable_);
            SpotifyError retry_failure =
                retry.run_interactive(token_info, killed > 0 ? kPortReleaseGraceMs : 0, redirect_timeout_ms());
            if (retry_failure.kind == SpotifyError::Kind::Cancelled)
                return {nullptr, retry_failure};
            if (retry_failure)
                return {nullptr, SpotifyError::make(SpotifyError::Kind::Login, trial_limited_message())};
        } else if (failure.kind == SpotifyError::Kind::Authorization) {
            return {nullptr, SpotifyError::make(SpotifyError::Kind::Authorization, denied_message(),
                                                failure.http_status)};
        } else {
            return {nullptr, failure};
        }
    }

    const auto token = token_info.is_object() ? token_info.find("access_token") : token_info.end();
    if (!token_info.is_object() || token == token_info.end() || !token->is_string() ||
        token->get<std::string>().empty())
        return {nullptr, SpotifyError::make(SpotifyError::Kind::Login,
                                            "Spotify authentication failed. No token returned.")};

    auto fresh = std::make_shared<SpotifyWebApi>(token->get<std::string>());
    SpotifyResult me = fresh->current_user();
    if (me.error)
        return {nullptr, me.error};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user_info = me.body;
        spotify_client = fresh;
    }
    Log::print("Spotify authenticated successfully.");
    return {fresh, {}};
}

void SpotifyPKCEAuth::force_kill_port(int port)
{
    kill_port_holders(port);
}

int SpotifyPKCEAuth::kill_port_holders(int port)
{
    const std::string failed = "[PORT CLEANUP] Failed to clean up port " + std::to_string(port) + ": ";
#ifdef Q_OS_WIN
    Log::print(failed + "lsof and kill are not available on this system");
    return 0;
#else
    // Listeners only, with numeric names, one field per line: "p<pid>" and
    // then "n<address>:<port>" for each of its sockets.
    QProcess lsof;
    lsof.start("lsof", {"-nP", QString("-iTCP:%1").arg(port), "-sTCP:LISTEN", "-Fpn"});
    if (!lsof.waitForStarted(10000)) {
        Log::print(failed + lsof.errorString().toStdString());
        return 0;
    }
    if (!lsof.waitForFinished(30000)) {
        lsof.kill();
        lsof.waitForFinished(1000);
        Log::print(failed + "lsof did not finish");
        return 0;
    }
    const std::string output = trim_copy(lsof.readAllStandardOutput().toStdString());
    lsof.readAllStandardError();

    const qint64 own_pid = QCoreApplication::applicationPid();
    int killed = 0;
    for (const qint64 pid : loopback_listeners(output, port)) {
        if (pid == own_pid) {
            Log::print("[PORT CLEANUP] Skipped killing self (PID " + std::to_string(pid) + ")");
            continue;
        }
        QProcess kill;
        kill.start("kill", {"-9", QString::number(pid)});
        if (!kill.waitForStarted(10000)) {
            Log::print(failed + kill.errorString().toStdString());
            return killed;
        }
        const bool ended = kill.waitForFinished(10000);
        if (!ended || kill.exitStatus() != QProcess::NormalExit || kill.exitCode() != 0) {
            const std::string said = trim_copy(kill.readAllStandardError().toStdString());
            Log::print("[PORT CLEANUP] Could not kill process " + std::to_string(pid) + " using port " +
                       std::to_string(port) + (said.empty() ? std::string() : ": " + said));
            continue;
        }
        ++killed;
        Log::print("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port " + std::to_string(port));
    }
    return killed;
#endif
}

void SpotifyPKCEAuth::run_command(const std::function<SpotifyResult(const SpotifyWebApi&)>& call,
                                  const std::string& done, const std::string& failed_prefix)
{
    const SpotifyAuthResult auth = authenticate();
    if (!auth.ok()) {
        Log::print(failed_prefix + auth.error.message);
        return;
    }
    const SpotifyResult result = call(*auth.client);
    Log::print(result.error ? failed_prefix + result.error.message : done);
}

void SpotifyPKCEAuth::play_track()
{
    run_command([](const SpotifyWebApi& api) { return api.start_playback(); }, "Playback started.",
                "Error starting playback: ");
}

void SpotifyPKCEAuth::pause_track()
{
    run_command([](const SpotifyWebApi& api) { return api.pause_playback(); }, "Playback paused.",
                "Error pausing playback: ");
}

void SpotifyPKCEAuth::skip_next()
{
    run_command([](const SpotifyWebApi& api) { return api.next_track(); }, "Skipped to next track.",
                "Error skipping to next track: ");
}

void SpotifyPKCEAuth::skip_previous()
{
    run_command([](const SpotifyWebApi& api) { return api.previous_track(); }, "Skipped to previous track.",
                "Error skipping to previous track: ");
}

void SpotifyPKCEAuth::set_volume(int volume_percent)
{
    run_command([volume_percent](const SpotifyWebApi& api) { return api.volume(volume_percent); },
                "Volume set to " + std::to_string(volume_percent) + "%.", "Error setting volume: ");
}

void SpotifyPKCEAuth::seek_track(long long position_ms)
{
    run_command([position_ms](const SpotifyWebApi& api) { return api.seek_track(position_ms); },
                "Seeked to " + std::to_string(position_ms) + " ms", "Error seeking track: ");
}

std::optional<nlohmann::json> SpotifyPKCEAuth::current_playback()
{
    const char* prefix = "Error getting current playback: ";
    const SpotifyAuthResult auth = authenticate();
    if (!auth.ok()) {
        Log::print(prefix + auth.error.message);
        return std::nullopt;
    }
    SpotifyResult result = auth.client->current_playback();
    if (result.error) {
        Log::print(prefix + result.error.message);
        return std::nullopt;
    }
    if (!result.body || result.body->is_null())
        return std::nullopt;
    return std::move(result.body);
}
