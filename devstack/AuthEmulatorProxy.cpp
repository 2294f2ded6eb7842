#include "AuthEmulatorProxy.h"

#include <httplib.h>

#include <cctype>
#include <set>

namespace {

constexpr int kConnectTimeoutS = 5;
constexpr int kReadTimeoutS = 30;

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Headers that belong to one connection, or that the HTTP library sets
// itself, and so are not passed on.
bool passed_on(const std::string& name)
{
    static const std::set<std::string> own = {"host", "connection", "keep-alive", "content-length",
                                              "transfer-encoding", "accept-encoding", "content-encoding",
                                              "content-type", "upgrade", "te", "trailer"};
    return !own.count(lower(name));
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

AuthEmulatorProxy::AuthEmulatorProxy(int port) : server_(port)
{
    server_.keep_no_log();
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        server_.route(method, ".*", [this](const RecordedRequest& request) { return forward(request); });
}

std::string AuthEmulatorProxy::public_text(std::string text) const
{
    const std::string hidden = ":" + std::to_string(target_.load());
    const std::string shown = ":" + std::to_string(port());
    for (const char* host : {"127.0.0.1", "localhost"})
        replace_all(text, host + hidden, host + shown);
    return text;
}

StubAnswer AuthEmulatorProxy::forward(const RecordedRequest& request)
{
    httplib::Client client("127.0.0.1", target_.load());
    client.set_connection_timeout(kConnectTimeoutS, 0);
    client.set_read_timeout(kReadTimeoutS, 0);
    client.set_write_timeout(kReadTimeoutS, 0);
    client.set_url_encode(false);

    httplib::Request out;
    out.method = request.method;
    out.path = request.target;
    for (const auto& [name, value] : request.headers)
        if (passed_on(name))
            out.headers.emplace(name, value);
    const std::string content_type = request.header("Content-Type");
    if (!request.body.empty() || !content_type.empty()) {
        out.body = request.body;
        out.headers.emplace("Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
    }
    const httplib::Result answer = client.send(out);
    if (!answer)
        return StubAnswer::json(R"({"error":{"code":502,"message":"the Firebase Auth emulator does not answer"}})", 502);

    StubAnswer back;
    back.status = answer->status;
    back.content_type = answer->get_header_value("Content-Type");
    back.body = public_text(answer->body);
    for (const auto& [name, value] : answer->headers)
        if (passed_on(name))
            back.headers.emplace_back(name, name == "Location" ? public_text(value) : value);
    return back;
}
