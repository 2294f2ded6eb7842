#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// One request as the stand-in received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;                                 // raw, without '?'
    std::string target;                                // raw, as sent: the path and the query
    std::multimap<std::string, std::string> params;    // decoded query (and form) parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// What the stand-in answers. `delay_ms` holds the answer back (a stopped
// server cuts the wait short); `drop` sends the status line and headers, then
// closes the connection before the body; `chunked` sends the body in chunks,
// without announcing its length.
struct StubAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    bool drop = false;
    bool chunked = false;

    static StubAnswer json(const std::string& body, int status = 200);
    static StubAnswer text(const std::string& body, int status = 200);
    static StubAnswer dropped();
    static StubAnswer delayed(int delay_ms, StubAnswer answer);
};

// An HTTP server on 127.0.0.1 with an ephemeral port, for tests and demos.
// Routes match the method and the whole path (a regular expression); scripted
// one-shot answers take precedence over a route; requests are logged (the
// newest ones, within a bound). Unmatched requests get 404. Safe from
// several threads.
//
// Like any service we run on the user's machine it guards itself against web
// pages in the user's browser: it answers only requests whose Host names this
// machine by a loopback name (127.0.0.1, localhost, [::1]) and its own port,
// so that a rebound DNS name gets nothing; it refuses requests that carry the
// Origin of another site, except on the paths opened to browsers (pages a
// person visits, such as a consent page); and it refuses bodies larger than
// kMaxBodyBytes.
class StubServer {
public:
    static constexpr size_t kMaxBodyBytes = size_t(16) << 20;
    // The request log keeps at most this many requests and this many body bytes.
    static constexpr size_t kLogEntries = 10000;
    static constexpr size_t kLogBodyBytes = size_t(64) << 20;

    using Handler = std::function<StubAnswer(const RecordedRequest&)>;
    // PEM files of an HTTPS server: its certificate (chain) and private key.
    struct TlsFiles {
        std::string certificate;
        std::string private_key;
    };

    // Port 0 picks a free port.
    explicit StubServer(int port = 0);
    // The same over TLS; base_url() then starts with https.
    explicit StubServer(const TlsFiles& tls, int port = 0);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    void route(const std::string& method, const std::string& path_pattern, Handler handler);
    void route(const std::string& method, const std::string& path_pattern, StubAnswer answer);
    // The next matching request gets `answer`, once; several queue in order.
    void script(const std::string& method, const std::string& path_pattern, StubAnswer answer);

    // Requests to paths matching `path_pattern` may come from pages of other
    // sites (the pages made for a person's browser).
    void allow_foreign_origins(const std::string& path_pattern);
    // Keeps no request in the log (a server that carries secrets it has no
    // business keeping, such as a proxy).
    void keep_no_log();

    // The logged requests, oldest first.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    // Requests of that method and path since the start or the last clear,
    // logged or not (for the first kCountedPaths paths seen).
    size_t count(const std::string& method, const std::string& path) const;
    static constexpr size_t kCountedPaths = 4096;
    // Every request answered since the start, logged or not.
    size_t total_requests() const { return total_requests_.load(); }
    void clear_requests();
    // Holds back every answer by this much on top of its own delay (a slow service).
    void set_latency_ms(int latency_ms) { latency_ms_ = latency_ms; }

    void stop();

private:
    struct Route {
        std::string method;
        std::string pattern_text;
        std::regex pattern;
        Handler handler;
    };
    struct Scripted {
        std::string method;
        std::regex pattern;
        StubAnswer answer;
    };

    void start(int port);
    // Why a request is refused before any route sees it; empty when it may go on.
    std::string refusal(const RecordedRequest& request) const;
    bool own_origin(const std::string& origin) const;
    void log_request(const RecordedRequest& request);
    StubAnswer dispatch(const RecordedRequest& request);
    void wait_interruptibly(int delay_ms);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::atomic<int> latency_ms_{0};
    std::thread thread_;
    int port_ = 0;
    int listening_socket_ = -1; // the server's own, recorded while it binds

    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    std::deque<Scripted> scripted_;
    std::deque<RecordedRequest> log_;
    std::map<std::string, size_t> counts_; // "METHOD path" -> requests
    size_t log_body_bytes_ = 0;
    bool keep_log_ = true;
    std::vector<std::regex> foreign_origin_paths_;
    std::atomic<size_t> total_requests_{0};

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::atomic<bool> stopping_{false};
};
