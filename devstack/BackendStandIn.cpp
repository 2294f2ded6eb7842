#include "BackendStandIn.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The uid of a {"userId": "..."} body, or nothing.
std::optional<std::string> user_id_of(const RecordedRequest& request)
{
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find("userId");
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

StubAnswer error_answer(int status, const std::string& message)
{
    return StubAnswer::json(json{{"error", message}}.dump(), status);
}

} // namespace

BackendStandIn::BackendStandIn(int port)
    : servers_{{"server-a", "STABLE_DIFF_KEY_A", 100}}, server_(port)
{
    set_client_config("{}");
    server_.route("POST", "/assignServer", [this](const RecordedRequest& request) { return assign(request); });
    server_.route("POST", "/decrementServerUser",
                  [this](const RecordedRequest& request) { return release(request); });
}

void BackendStandIn::set_client_config(const std::string& json_text, int status)
{
    server_.route("GET", "/config/client", StubAnswer::json(json_text, status));
}

void BackendStandIn::set_servers(std::vector<Server> servers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    servers_ = std::move(servers);
    counts_.clear();
    places_.clear();
}

void BackendStandIn::fail_assignments(AssignmentFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    assignment_fault_ = fault;
}

void BackendStandIn::fail_releases(ReleaseFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    release_fault_ = fault;
}

int BackendStandIn::user_count(const std::string& server_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(server_id);
    return it == counts_.end() ? 0 : it->second;
}

int BackendStandIn::places_of(const std::string& user_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = places_.find(user_id);
    return it == places_.end() ? 0 : static_cast<int>(it->second.size());
}

StubAnswer BackendStandIn::assign(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (assignment_fault_) {
    case AssignmentFault::NotJson:
        return StubAnswer::text("<html><body>Bad Gateway</body></html>", 200);
    case AssignmentFault::ServerError:
        return error_answer(500, kServerErrorText);
    case AssignmentFault::NoAnswer:
        return StubAnswer::delayed(kSilentDelayMs, StubAnswer::json(R"({"server_id":"late","api_key":"LATE"})"));
    default:
        break;
    }

    const std::optional<std::string> user_id = user_id_of(request);
    if (!user_id)
        return error_answer(400, "userId is required");

    const Server* chosen = nullptr;
    int most_free = 0;
    for (const Server& candidate : servers_) {
        const int free_places = candidate.capacity - counts_[candidate.server_id];
        if (free_places > most_free) {
            most_free = free_places;
            chosen = &candidate;
        }
    }
    if (!chosen)
        return error_answer(503, "All servers are full");

    json answer = json::object();
    if (assignment_fault_ != AssignmentFault::MissingServerId)
        answer["server_id"] = chosen->server_id;
    if (assignment_fault_ != AssignmentFault::MissingApiKey)
        answer["api_key"] = chosen->api_key;
    // A malformed answer gives the client nothing to use, so no place is taken.
    if (assignment_fault_ == AssignmentFault::None) {
        ++counts_[chosen->server_id];
        places_[*user_id].push_back(chosen->server_id);
    }
    return StubAnswer::json(answer.dump());
}

StubAnswer BackendStandIn::release(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_fault_ == ReleaseFault::ServerError)
        return error_answer(500, "Count service is unavailable");
    if (release_fault_ == ReleaseFault::NoAnswer)
        return StubAnswer::delayed(kSilentDelayMs, StubAnswer::json(R"({"success":true})"));

    const std::optional<std::string> user_id = user_id_of(request);
    if (!user_id)
        return error_answer(400, "userId is required");
    const auto held = places_.find(*user_id);
    if (held == places_.end() || held->second.empty())
        return error_answer(404, "No server place held by this user");
    const std::string server_id = held->second.back();
    held->second.pop_back();
    if (held->second.empty())
        places_.erase(held);
    if (--counts_[server_id] <= 0)
        counts_.erase(server_id);
    return StubAnswer::json(json{{"success", true}, {"server_id", server_id}}.dump());
}
