#include "Core/HttpClient.h"

#include "Core/UserActionDeadline.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace {

void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool same_text_ignoring_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char* const kAllowedSchemes = "http,https";

struct BodySink {
    std::string* body;
    size_t limit;
    bool too_large = false;
};

// Refusing the bytes (a short count) makes curl end the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target)
{
    auto* sink = static_cast<BodySink*>(target);
    const size_t bytes = size * count;
    if (bytes > sink->limit - std::min(sink->limit, sink->body->size())) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "https" for "HTTPS://host/..."; empty when the text names no scheme.
std::string scheme_of(const std::string& url)
{
    const auto end = url.find("://");
    return end == std::string::npos ? std::string() : lower(url.substr(0, end));
}

// The host as curl reads it ("[::1]" for IPv6); empty when the address does not parse.
std::string host_of(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return {};
    std::string host;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        host = lower(part);
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return host;
}

bool is_loopback_host(const std::string& host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    // 127.0.0.0/8, written as a dotted quad.
    if (host.rfind("127.", 0) != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

HttpResponse failed(std::string error)
{
    HttpResponse response;
    response.error = std::move(error);
    return response;
}

// Keeps only the headers of the final answer: a redirect or a 100-continue
// starts a new status line, which clears what came before.
size_t append_header(char* data, size_t size, size_t count, void* target)
{
    auto* headers = static_cast<HttpHeaders*>(target);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        headers->emplace_back(line.substr(0, colon), start == std::string::npos ? "" : value.substr(start));
    }
    return size * count;
}

struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

} // namespace

std::string HttpResponse::header(const std::string& name) const
{
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (same_text_ignoring_case(it->first, name))
            return it->second;
    return {};
}

std::string HttpResponse::describe_failure() const
{
    if (!error.empty())
        return error;
    return "HTTP " + std::to_string(status);
}

bool HttpClient::may_carry_credentials(const std::string& url)
{
    const std::string scheme = scheme_of(url);
    if (scheme == "https")
        return true;
    return scheme == "http" && is_loopback_host(host_of(url));
}

namespace {

// A call that ran into its time-out has used all the time it was given, even
// when curl gives up a few milliseconds early; charging less would leave a
// sliver that lets one more request go out with no real chance to answer.
void charge_deadline(std::chrono::steady_clock::time_point started, long used_at_least_ms)
{
    using namespace std::chrono;
    const long spent = static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - started).count());
    UserActionDeadline::charge(std::max(spent, used_at_least_ms));
}

// Where the answer goes, how long the call may take, and what may be followed.
void set_transfer(CURL* curl, const HttpRequest& request, long timeout_ms, char* error_buffer, BodySink& sink,
                  HttpHeaders& headers)
{
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedSchemes);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // An announced length over the bound is refused before the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
}

// The method, the body and the request's headers.
void set_request(CurlHandle& handle, const HttpRequest& request)
{
    CURL* curl = handle.curl;
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method != "DELETE" || !request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        }
    }
    // An empty "Expect:" stops curl from waiting for 100-continue on large bodies.
    handle.headers = curl_slist_append(handle.headers, "Expect:");
    for (const auto& [name, value] : request.headers)
        handle.headers = curl_slist_append(handle.headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
}

} // namespace

HttpResponse HttpClient::send(const HttpRequest& request)
{
    const std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https")
        return failed("Unsupported address (only http and https are fetched)");
    if (request.carries_credentials && !may_carry_credentials(request.url))
        return failed(kCredentialsRefused);
    const long timeout_ms = UserActionDeadline::call_timeout_ms(std::max(1L, request.timeout_ms));
    if (timeout_ms <= 0)
        return failed(UserActionDeadline::kNoTimeLeft);

    global_init_once();
    HttpResponse response;
    CurlHandle handle;
    if (!handle.curl)
        return failed("could not create an HTTP handle");
    char error_buffer[CURL_ERROR_SIZE] = {0};
    BodySink sink{&response.body, request.max_body_bytes};
    set_transfer(handle.curl, request, timeout_ms, error_buffer, sink, response.headers);
    set_request(handle, request);

    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(handle.curl);
    charge_deadline(started, code == CURLE_OPERATION_TIMEDOUT ? timeout_ms : 0);
    if (code != CURLE_OK) {
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
            response.error = "The answer is larger than " + std::to_string(request.max_body_bytes) + " bytes";
        else
            response.error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        response.status = 0;
        response.headers.clear();
        response.body.clear();
        return response;
    }
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}


HttpResponse HttpClient::get(const std::string& url, long timeout_ms, const HttpHeaders& headers)
{
    HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    request.headers = headers;
    return send(request);
}

HttpResponse HttpClient::post_json(const std::string& url, const std::string& json_body, long timeout_ms,
                                   HttpHeaders headers)
{
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = json_body;
    request.timeout_ms = timeout_ms;
    headers.emplace_back("Content-Type", "application/json");
    request.headers = std::move(headers);
    return send(request);
}

std::string HttpClient::url_encode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string HttpClient::form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out.push_back('&');
        out += url_encode(name) + "=" + url_encode(value);
    }
    return out;
}
