#pragma once

#include <string>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    long timeout_ms = 30000;
    bool follow_redirects = false;
};

// What came back. `error` is empty when an answer arrived, whatever its status;
// otherwise it names the transport failure (refused, time-out, dropped) and
// `status` is 0.
struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    std::string body;
    std::string error;

    bool transport_ok() const { return error.empty(); }
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    // The last header of that name, compared without regard to case; empty when absent.
    std::string header(const std::string& name) const;
    // The transport error, or "HTTP {status}" for an answer with a failing status.
    std::string describe_failure() const;
};

// Blocking HTTP(S) over libcurl. Every call uses its own handle, so any number
// of threads may call at once. Certificate checks are always on; nothing is
// ever thrown.
class HttpClient {
public:
    static HttpResponse send(const HttpRequest& request);

    static HttpResponse get(const std::string& url, long timeout_ms, const HttpHeaders& headers = {});
    static HttpResponse post_json(const std::string& url, const std::string& json_body, long timeout_ms,
                                  HttpHeaders headers = {});

    // Percent-encodes everything but the unreserved characters (RFC 3986).
    static std::string url_encode(const std::string& text);
    // Joins name=value pairs, both percent-encoded, with '&'.
    static std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
};
