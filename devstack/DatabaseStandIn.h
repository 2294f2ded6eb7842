#pragma once

#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

// Stand-in for the Firebase Realtime Database REST API:
// {base}/{path}.json with GET (absent reads null), PUT (replace), PATCH (merge
// the named children, a null child is removed), DELETE (answers null), and the
// query orderBy="<child>"&equalTo=<JSON value>, refused with the `.indexOn`
// message unless an index for that child was declared on the node.
// Authorisation is checked on every request:
//  - access-token mode: "Authorization: Bearer <token>" (or access_token=)
//    with a token the validator accepts;
//  - emulator mode: ?ns=<namespace> and "Authorization: Bearer owner".
// Anything else answers 401 {"error": "Permission denied"}. Faults are
// scripted on `server()`; every request is in `server().requests()`.
class DatabaseStandIn {
public:
    enum class Mode { AccessToken, Emulator };
    using TokenValidator = std::function<bool(const std::string& token)>;

    explicit DatabaseStandIn(Mode mode = Mode::AccessToken, std::string emulator_namespace = "lumetto-test",
                             int port = 0);

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    // "127.0.0.1:port", the form FIREBASE_DATABASE_EMULATOR_HOST takes.
    std::string host() const;

    void set_token_validator(TokenValidator validator);
    // Declares ".indexOn": child for the node at `path` ("" = root).
    void add_index(const std::string& path, const std::string& child);

    // The stored tree, for checks and set-up.
    nlohmann::json tree() const;
    nlohmann::json value_at(const std::string& path) const;
    void set_tree(nlohmann::json tree);
    // Replaces the node at `path` (null removes it), as a PUT would, in one
    // step with respect to the requests being served.
    void put(const std::string& path, nlohmann::json value);

private:
    StubAnswer handle(const RecordedRequest& request);
    bool authorised(const RecordedRequest& request) const;

    const Mode mode_;
    const std::string namespace_;

    mutable std::mutex mutex_;
    nlohmann::json tree_ = nullptr;
    std::set<std::pair<std::string, std::string>> indexes_;
    TokenValidator validator_;
    StubServer server_; // last: its threads stop before the state above goes
};
