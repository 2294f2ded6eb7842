#include "StubServer.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace {

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

RecordedRequest record(const httplib::Request& req)
{
    RecordedRequest out;
    out.method = req.method;
    out.path = req.path;
    out.target = req.target;
    const auto question = req.target.find('?');
    if (question != std::string::npos)
        out.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.params)
        out.params.emplace(name, value);
    for (const auto& [name, value] : req.headers)
        out.headers.emplace_back(name, value);
    out.body = req.body;
    return out;
}

// cpp-httplib compresses bare text and JSON types for clients that accept it,
// which costs more than the whole exchange on loopback; a charset parameter
// keeps the answer as it is.
std::string without_compression(const std::string& content_type)
{
    const bool compressible = content_type == "application/json" || content_type.rfind("text/", 0) == 0;
    if (compressible && content_type.find(';') == std::string::npos)
        return content_type + "; charset=utf-8";
    return content_type;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names and literals of this machine only; a DNS name that merely resolves
// here (a rebinding page's) is not among them. The IPv4-mapped literal is
// how a dual-stack client may write 127.0.0.1.
bool loopback_name(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "[::ffff:127.0.0.1]";
}

// "host:port" (or "[v6]:port") as a Host header or the end of an Origin
// carries it; the port is 0 when none is given.
bool split_authority(const std::string& authority, std::string& host, int& port)
{
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    host = lower(has_port ? authority.substr(0, colon) : authority);
    port = 0;
    if (!has_port)
        return !host.empty();
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(digits);
    return !host.empty();
}

StubAnswer refused(const std::string& why) { return StubAnswer::json(R"({"error":")" + why + R"("})", 403); }

} // namespace

std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (same_ignoring_case(key, name))
            return value;
    return {};
}

std::string RecordedRequest::param(const std::string& name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

StubAnswer StubAnswer::json(const std::string& body, int status)
{
    StubAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

StubAnswer StubAnswer::text(const std::string& body, int status)
{
    StubAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.content_type = "text/plain";
    return answer;
}

StubAnswer StubAnswer::dropped()
{
    StubAnswer answer;
    answer.drop = true;
    return answer;
}

StubAnswer StubAnswer::delayed(int delay_ms, StubAnswer answer)
{
    answer.delay_ms = delay_ms;
    return answer;
}

StubServer::StubServer(int port) : server_(std::make_unique<httplib::Server>())
{
    start(port);
}

StubServer::StubServer(const TlsFiles& tls, int port)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str())), tls_(true)
{
    start(port);
}

void StubServer::start(int port)
{
    if (!server_->is_valid()) {
        port_ = -1;
        return;
    }
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest recorded = record(req);
        ++total_requests_;
        const std::string why = refusal(recorded);
        if (why.empty())
            log_request(recorded);
        const StubAnswer answer = why.empty() ? dispatch(recorded) : refused(why);
        if (const int delay_ms = answer.delay_ms + latency_ms_.load(); delay_ms > 0)
            wait_interruptibly(delay_ms);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        if (answer.drop) {
            // Promise a body, then give up on it: the client sees the
            // connection close in the middle of the answer.
            res.set_content_provider(answer.body.size() + 64, answer.content_type,
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (answer.chunked) {
            res.set_chunked_content_provider(
                answer.content_type, [body = answer.body](size_t offset, httplib::DataSink& sink) {
                    constexpr size_t kChunk = 64 * 1024;
                    if (offset < body.size())
                        sink.write(body.data() + offset, std::min(kChunk, body.size() - offset));
                    else
                        sink.done();
                    return true;
                });
            return;
        }
        if (!answer.body.empty() || answer.status != 204)
            res.set_content(answer.body, without_compression(answer.content_type));
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);
    server_->set_payload_max_length(kMaxBodyBytes);

    // cpp-httplib's default also sets SO_REUSEPORT, which lets a second
    // stand-in (another test program) share a fixed port and take some of its
    // connections; without it such a bind fails and the caller can tell.
    server_->set_socket_options([this](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void*>(&yes), sizeof yes);
        listening_socket_ = sock;
    });
    if (port == 0)
        port_ = server_->bind_to_any_port("127.0.0.1");
    else
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ > 0) {
        // cpp-httplib listens with a queue of 5 connections; when more clients
        // connect at once the kernel drops the rest, and each waits a second
        // for its connection attempt to be repeated. A real server's queue is
        // long: listening again on the bound socket only lengthens it.
        if (listening_socket_ >= 0)
            ::listen(listening_socket_, SOMAXCONN);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int waited = 0; !server_->is_running() && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StubServer::~StubServer()
{
    stop();
}

void StubServer::stop()
{
    stopping_ = true;
    stop_cv_.notify_all();
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string StubServer::base_url() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StubServer::route(const std::string& method, const std::string& path_pattern, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A later route for the same method and pattern replaces the earlier one.
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                 [&](const Route& r) { return r.method == method && r.pattern_text == path_pattern; }),
                  routes_.end());
    routes_.push_back({method, path_pattern, std::regex(path_pattern), std::move(handler)});
}

void StubServer::route(const std::string& method, const std::string& path_pattern, StubAnswer answer)
{
    route(method, path_pattern, [answer](const RecordedRequest&) { return answer; });
}

void StubServer::script(const std::string& method, const std::string& path_pattern, StubAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_.push_back({method, std::regex(path_pattern), std::move(answer)});
}

void StubServer::allow_foreign_origins(const std::string& path_pattern)
{
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_origin_paths_.emplace_back(path_pattern);
}

void StubServer::keep_no_log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    keep_log_ = false;
    log_.clear();
    log_body_bytes_ = 0;
    counts_.clear();
}

bool StubServer::own_origin(const std::string& origin) const
{
    const std::string scheme = tls_ ? "https://" : "http://";
    if (origin.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string host;
    int port = 0;
    return split_authority(origin.substr(scheme.size()), host, port) && loopback_name(host) && port == port_;
}

std::string StubServer::refusal(const RecordedRequest& request) const
{
    std::string host;
    int port = 0;
    const int default_port = tls_ ? 443 : 80;
    if (!split_authority(request.header("Host"), host, port) || !loopback_name(host) ||
        (port == 0 ? default_port : port) != port_)
        return "this service answers only to 127.0.0.1 or localhost";
    const std::string origin = request.header("Origin");
    if (origin.empty() || own_origin(origin))
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::regex& pattern : foreign_origin_paths_)
        if (std::regex_match(request.path, pattern))
            return {};
    return "requests from other sites are not accepted";
}

void StubServer::log_request(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = request.method + " " + request.path;
    if (const auto it = counts_.find(key); it != counts_.end())
        ++it->second;
    else if (counts_.size() < kCountedPaths)
        counts_.emplace(key, 1);
    if (!keep_log_)
        return;
    log_.push_back(request);
    log_body_bytes_ += request.body.size();
    while (log_.size() > kLogEntries || (log_body_bytes_ > kLogBodyBytes && log_.size() > 1)) {
        log_body_bytes_ -= log_.front().body.size();
        log_.pop_front();
    }
}

StubAnswer StubServer::dispatch(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            if (it->method == request.method && std::regex_match(request.path, it->pattern)) {
                StubAnswer answer = it->answer;
                scripted_.erase(it);
                return answer;
            }
        }
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (it->method == request.method && std::regex_match(request.path, it->pattern)) {
                handler = it->handler;
                break;
            }
        }
    }
    if (!handler)
        return StubAnswer::json(R"({"error":"not found"})", 404);
    return handler(request);
}

void StubServer::wait_interruptibly(int delay_ms)
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping_.load(); });
}

std::vector<RecordedRequest> StubServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<RecordedRequest> StubServer::requests(const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& request : log_)
        if (request.method == method && request.path == path)
            out.push_back(request);
    return out;
}

size_t StubServer::count(const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(method + " " + path);
    return it == counts_.end() ? 0 : it->second;
}

void StubServer::clear_requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    log_body_bytes_ = 0;
    counts_.clear();
}
