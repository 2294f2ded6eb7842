#pragma once

#include "StubServer.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Stand-in for the product backend.
//  - GET /config/client answers the JSON document it was given (as raw text,
//    so tests can also hand it bodies that are not JSON).
//  - POST /assignServer {"userId": uid} gives the user a place on the server
//    with the most free places and answers 200 {"server_id", "api_key"}
//    (api_key is the key slot name); 400 {"error"} without a userId, 503
//    {"error"} when every server is full.
//  - POST /decrementServerUser {"userId": uid} gives one place of that user
//    back: 200 {"success": true, "server_id"}; 400 without a userId, 404 when
//    the user holds no place.
// Faults stay in force until changed; one-shot answers can also be scripted
// on `server()`.
class BackendStandIn {
public:
    struct Server {
        std::string server_id;
        std::string api_key; // the key slot name
        int capacity = 100;
    };

    enum class AssignmentFault {
        None,
        MissingServerId, // 200 without server_id
        MissingApiKey,   // 200 without api_key
        NotJson,         // 200 with an HTML body
        ServerError,     // 500 {"error": "..."}
        NoAnswer,        // answers only after kSilentDelayMs
    };
    enum class ReleaseFault { None, ServerError, NoAnswer };

    // Longer than any client waits; a stopped stand-in cuts it short.
    static constexpr int kSilentDelayMs = 8000;
    static constexpr const char* kServerErrorText = "Assignment service is unavailable";

    explicit BackendStandIn(int port = 0);

    void set_client_config(const std::string& json_text, int status = 200);
    // Replaces the servers; counts start at zero. The default is one server
    // "server-a" with the key slot "STABLE_DIFF_KEY_A".
    void set_servers(std::vector<Server> servers);
    void fail_assignments(AssignmentFault fault);
    void fail_releases(ReleaseFault fault);

    int user_count(const std::string& server_id) const;
    // How many places the user holds now.
    int places_of(const std::string& user_id) const;

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

private:
    StubAnswer assign(const RecordedRequest& request);
    StubAnswer release(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::vector<Server> servers_;
    std::map<std::string, int> counts_;                            // server id -> users
    std::map<std::string, std::vector<std::string>> places_;       // user id -> server ids held
    AssignmentFault assignment_fault_ = AssignmentFault::None;
    ReleaseFault release_fault_ = ReleaseFault::None;
    StubServer server_; // last: its threads stop before the state above goes
};
