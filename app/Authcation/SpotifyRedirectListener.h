#pragma once

#include "Authcation/SpotifyWebApi.h"

#include <QPointer>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QEventLoop;
class QTcpServer;
class QTcpSocket;

// The HTTP listener on 127.0.0.1 for the browser's redirect after the Spotify
// consent page. It serves on a thread of its own with its own event loop, so
// that any number of connections are read side by side and an idle one holds
// up nobody; the login's thread only waits for the outcome.
//
// Only a request for the redirect path carrying this login's `state` and a
// `code` or an `error` is the redirect; anything else is answered at once
// (404 for other paths, 400 for a forged or stray answer) and the wait goes
// on. The redirect's page is held back until `finish` tells how the login
// ended. At most kMaxWaitingConnections connections wait for their request;
// beyond that the oldest goes, so a flood of idle connections cannot shut out
// the browser.
class SpotifyRedirectListener {
public:
    // What the browser brought back to the redirect address.
    struct Redirect {
        std::string code;
        std::string error;
        std::string state;
    };

    // The reason a listen failed when another program holds the port.
    static constexpr const char* kAddressInUse = "Address already in use";
    static constexpr size_t kMaxWaitingConnections = 16;

    SpotifyRedirectListener(QString path, std::string state);
    ~SpotifyRedirectListener();
    SpotifyRedirectListener(const SpotifyRedirectListener&) = delete;
    SpotifyRedirectListener& operator=(const SpotifyRedirectListener&) = delete;

    // Binds 127.0.0.1:`port`; while the port is in use it tries again for up to `grace_ms`.
    SpotifyError listen(quint16 port, int grace_ms);
    // Blocks until the redirect arrives, `timeout_ms` have passed or `cancel` was called.
    std::optional<Redirect> wait_for_redirect(int timeout_ms, SpotifyError* failure);
    // Answers the redirect's page, then stops listening and waits for the thread.
    void finish(bool done);
    // From any thread: ends the wait as given up and frees the port.
    void cancel();
    // Waits until the port is free again.
    bool wait_closed(int timeout_ms);

private:
    enum class Phase { Starting, Listening, Failed, Closed };

    // What other threads ask of the listener's thread, which looks every
    // kRequestPollMs: requests go through this mutex-guarded field rather than
    // as Qt events posted across threads, which ThreadSanitizer cannot follow.
    enum class Request { None, Finish, ShutDown };
    static constexpr int kRequestPollMs = 20;

    // One request head, as far as the listener cares about it.
    struct RequestHead;

    void close();
    void join();
    void set_phase(Phase next);

    // The listener's thread.
    void serve(quint16 port, int grace_ms);
    bool bind(QTcpServer& server, quint16 port, int grace_ms);
    void serve_requests();
    void answer_redirect_and_shut_down();
    void shut_down();
    void accept();
    void watch(QTcpSocket* socket);
    void serve_request(QTcpSocket& socket, const RequestHead& request);
    // Takes `redirect` as this login's answer; false when it is not ours or comes too late.
    bool take(const Redirect& redirect);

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
