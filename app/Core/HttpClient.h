#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    // Bounds for the answer body: JSON and text answers, and pictures.
    static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t(4) << 20;
    static constexpr std::size_t kPictureMaxBodyBytes = std::size_t(32) << 20;

    std::string method = "GET";
    std::string url; // http or https only
    HttpHeaders headers;
    std::string body;
    long timeout_ms = 30000;
    bool follow_redirects = false;
    // An answer whose body grows beyond this fails as a transport error.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // The request holds a credential (a key, a token, a client secret): it
    // goes out over https, or over plain http to this machine only.
    bool carries_credentials = false;
    // A PEM file of certificate authorities to trust instead of the system's
    // store (a local TLS service with a certificate of its own). Checks stay on.
    std::string ca_file;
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
// ever thrown. Only http and https addresses are fetched, redirects included.
// On the GUI thread a request's time-out is cut to what UserActionDeadline
// allows there.
class HttpClient {
public:
    static HttpResponse send(const HttpRequest& request);

    static HttpResponse get(const std::string& url, long timeout_ms, const HttpHeaders& headers = {});
    static HttpResponse post_json(const std::string& url, const std::string& json_body, long timeout_ms,
                                  HttpHeaders headers = {});

    // The transport error of a request that carries credentials to an
    // address that may not have them.
    static constexpr const char* kCredentialsRefused =
        "refused to send a credential over plain http to an address that is not this machine";

    // Percent-encodes everything but the unreserved characters (RFC 3986).
    static std::string url_encode(const std::string& text);
    // Joins name=value pairs, both percent-encoded, with '&'.
    static std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

    // True for an https address, and for an http address on this machine
    // (localhost, 127.0.0.0/8, [::1]): the places a credential may be sent to.
    static bool may_carry_credentials(const std::string& url);
};
