#include "Authcation/RealtimeDatabase.h"

#include "Core/HttpClient.h"
#include "Core/Settings.h"
#include "Core/UserActionDeadline.h"

#include <cstdio>
#include <utility>

using nlohmann::json;

namespace {

const char* const kEmulatorBearer = "owner";

std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> segments;
    if (path.empty())
        return segments;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            segments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    segments.push_back(current);
    return segments;
}

std::string encoded_path(const std::string& path)
{
    std::string out;
    for (const std::string& segment : split_path(path))
        out += "/" + HttpClient::url_encode(segment);
    return out;
}

// The database's own message: {"error": "..."}.
std::string service_error(const std::string& body)
{
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return {};
    const auto it = parsed.find("error");
    if (it == parsed.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_object()) {
        const auto message = it->find("message");
        if (message != it->end() && message->is_string())
            return message->get<std::string>();
    }
    return {};
}

// The path for a message, with control characters written as \xNN so that
// they cannot break a printed line.
std::string printable(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <typename Result, typename Reply>
Result parsed_reply(const Reply& reply)
{
    Result result;
    result.status = reply.status;
    result.error = reply.error;
    if (!result.ok())
        return result;
    auto value = decltype(result.value)::parse(reply.body, nullptr, false);
    if (value.is_discarded())
        result.error = "Malformed answer from the database";
    else
        result.value = std::move(value);
    return result;
}

} // namespace

bool DbResult::has_value() const
{
    if (!ok() || value.is_null())
        return false;
    if ((value.is_object() || value.is_array()) && value.empty())
        return false;
    return true;
}

RealtimeDatabase::RealtimeDatabase(std::shared_ptr<ServiceAccountCredentials> credentials, std::string database_url)
    : credentials_(std::move(credentials)), database_url_(Settings::strip_trailing_slashes(std::move(database_url)))
{
}

std::string RealtimeDatabase::namespace_name() const
{
    std::string host = database_url_;
    const auto scheme = host.find("://");
    if (scheme != std::string::npos)
        host = host.substr(scheme + 3);
    const auto end = host.find_first_of("/:?");
    if (end != std::string::npos)
        host = host.substr(0, end);
    const auto dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

bool RealtimeDatabase::is_valid_key(const std::string& key)
{
    if (key.empty())
        return false;
    for (unsigned char c : key) {
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string RealtimeDatabase::check_path(const std::string& path)
{
    for (const std::string& segment : split_path(path)) {
        if (!is_valid_key(segment))
            return "Invalid database path \"" + printable(path) +
                   "\": keys may not be empty or contain . # $ [ ] / or control characters";
    }
    return {};
}

RealtimeDatabase::Reply RealtimeDatabase::exchange(const std::string& method, const std::string& path,
                                                  const std::string& query, const std::string* body) const
{
    Reply reply;
    reply.error = check_path(path);
    if (!reply.error.empty())
        return reply;

    const std::string emulator = Settings::firebase_database_emulator_host();
    HttpRequest request;
    request.method = method;
    request.url = address_for(emulator, path, query, reply.error);
    if (!reply.error.empty())
        return reply;
    request.timeout_ms = kTimeoutMs;
    request.max_body_bytes = kMaxAnswerBytes;
    if (body) {
        request.body = *body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return authorised_send(request, !emulator.empty());
}

std::string RealtimeDatabase::address_for(const std::string& emulator, const std::string& path,
                                          const std::string& query, std::string& error) const
{
    std::string url;
    std::string parameters = query;
    if (!emulator.empty()) {
        url = "http://" + Settings::strip_trailing_slashes(emulator);
        const std::string ns = "ns=" + HttpClient::url_encode(namespace_name());
        parameters = parameters.empty() ? ns : ns + "&" + parameters;
    } else {
        if (database_url_.empty()) {
            error = "No database address is configured";
            return {};
        }
        if (!HttpClient::may_carry_credentials(database_url_)) {
            error = "The database address must use https: the access token is not sent in the clear";
            return {};
        }
        url = database_url_;
    }
    url += encoded_path(path) + ".json";
    if (!parameters.empty())
        url += "?" + parameters;
    return url;
}

RealtimeDatabase::Reply RealtimeDatabase::authorised_send(const HttpRequest& request, bool emulated) const
{
    // On the GUI thread the grant and the request share one call's time, and
    // a refused token is not renewed there: the next call asks for a new one.
    const UserActionDeadline call_time(UserActionDeadline::kCallMs);
    const int attempts = UserActionDeadline::on_gui_thread() ? 1 : 2;
    Reply reply;
    // A refused token (revoked, or lapsed earlier than announced) is renewed
    // once; a second refusal is the answer.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string bearer = kEmulatorBearer;
        if (!emulated) {
            if (!credentials_) {
                reply.error = "The database client has no credentials";
                return reply;
            }
            const ServiceAccountCredentials::Token token = credentials_->access_token();
            if (!token.ok()) {
                reply.error = token.error;
                return reply;
            }
            bearer = token.access_token;
        }
        HttpRequest attempt_request = request;
        attempt_request.headers.emplace_back("Authorization", "Bearer " + bearer);
        const HttpResponse response = HttpClient::send(attempt_request);
        reply = Reply{};
        reply.status = response.status;
        if (!response.transport_ok()) {
            reply.error = response.error;
            return reply;
        }
        if (response.status == 401 && !emulated) {
            credentials_->invalidate(bearer);
            if (attempt + 1 < attempts)
                continue;
        }
        if (!response.ok()) {
            const std::string message = service_error(response.body);
            reply.error = message.empty() ? response.describe_failure() : message;
            return reply;
        }
        reply.body = response.body;
        return reply;
    }
    return reply;
}

DbResult RealtimeDatabase::send(const std::string& method, const std::string& path, const std::string& query,
                                const std::string* body) const
{
    return parsed_reply<DbResult>(exchange(method, path, query, body));
}

DbResult RealtimeDatabase::get(const std::string& path) const { return send("GET", path, {}, nullptr); }

DbOrderedResult RealtimeDatabase::get_ordered(const std::string& path) const
{
    return parsed_reply<DbOrderedResult>(exchange("GET", path, {}, nullptr));
}

DbResult RealtimeDatabase::set(const std::string& path, const json& value) const
{
    const std::string body = value.dump();
    return send("PUT", path, {}, &body);
}

DbResult RealtimeDatabase::update(const std::string& path, const json& children) const
{
    if (!children.is_object()) {
        DbResult result;
        result.error = "An update needs an object of children";
        return result;
    }
    for (const auto& item : children.items()) {
        const std::string problem =
            item.key().empty() ? std::string("Invalid database key \"\": keys may not be empty") : check_path(item.key());
        if (!problem.empty()) {
            DbResult result;
            result.error = problem;
            return result;
        }
    }
    const std::string body = children.dump();
    return send("PATCH", path, {}, &body);
}

DbResult RealtimeDatabase::remove(const std::string& path) const { return send("DELETE", path, {}, nullptr); }

DbResult RealtimeDatabase::query_equal(const std::string& path, const std::string& child_key, const json& value) const
{
    const std::string problem = check_path(child_key);
    if (!problem.empty() || child_key.empty()) {
        DbResult result;
        result.error = problem.empty() ? "A query needs a child key" : problem;
        return result;
    }
    if (value.is_object() || value.is_array()) {
        DbResult result;
        result.error = "A query compares with a single value";
        return result;
    }
    const std::string query = "orderBy=" + HttpClient::url_encode(json(child_key).dump()) +
                              "&equalTo=" + HttpClient::url_encode(value.dump());
    return send("GET", path, query, nullptr);
}

DbRef RealtimeDatabase::root() { return DbRef(shared_from_this(), {}); }

DbRef RealtimeDatabase::reference(const std::string& path) { return DbRef(shared_from_this(), path); }

DbRef::DbRef(std::shared_ptr<RealtimeDatabase> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

DbRef DbRef::child(const std::string& relative) const
{
    // An empty segment stays in the path, so the operations refuse it.
    if (path_.empty())
        return DbRef(db_, relative.empty() ? std::string("/") : relative);
    return DbRef(db_, path_ + "/" + relative);
}

namespace {
template <typename Result = DbResult>
Result no_client()
{
    Result result;
    result.error = "The database client is not available";
    return result;
}
} // namespace

DbResult DbRef::get() const { return db_ ? db_->get(path_) : no_client(); }
DbOrderedResult DbRef::get_ordered() const
{
    return db_ ? db_->get_ordered(path_) : no_client<DbOrderedResult>();
}
DbResult DbRef::set(const json& value) const { return db_ ? db_->set(path_, value) : no_client(); }
DbResult DbRef::update(const json& children) const { return db_ ? db_->update(path_, children) : no_client(); }
DbResult DbRef::remove() const { return db_ ? db_->remove(path_) : no_client(); }
DbResult DbRef::order_by_child_equal_to(const std::string& child_key, const json& value) const
{
    return db_ ? db_->query_equal(path_, child_key, value) : no_client();
}
