#pragma once

#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
//
// Kept in a file (keep_in_file), the tree outlives the stand-in: it is read
// at the start and written after each change, by writing a new file and
// renaming it over the old one, so that a program killed at any moment leaves
// the old tree or the new one; a change is answered once it is written. The
// stored tree is capped at kMaxTreeBytes; a write that would pass the cap is
// refused with 413.
class DatabaseStandIn {
public:
    static constexpr size_t kMaxTreeBytes = size_t(64) << 20;

    enum class Mode { AccessToken, Emulator };
    using TokenValidator = std::function<bool(const std::string& token)>;

    explicit DatabaseStandIn(Mode mode = Mode::AccessToken, std::string emulator_namespace = "lumetto-test",
                             int port = 0);

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    // "127.0.0.1:port", the form FIREBASE_DATABASE_EMULATOR_HOST takes.
    std::string host() const;

    // Reads the tree from `path` and writes it there after every change. A
    // file that does not parse is kept as `path`.unreadable, and the tree
    // starts empty; `note` then says so.
    bool keep_in_file(const std::string& path, std::string* note);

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
    // A change made, and what to write for it.
    struct Commit {
        unsigned long long generation = 0;
        std::string file;
        std::string text;
    };
    // Makes `candidate` the tree (mutex_ held); nothing, with the tree
    // unchanged, when it would pass the cap.
    std::optional<Commit> commit_locked(nlohmann::json candidate);
    // Writes the tree of a change unless a later change is written already.
    void save(const Commit& committed);
    bool authorised(const RecordedRequest& request) const;

    const Mode mode_;
    const std::string namespace_;

    mutable std::mutex mutex_;
    nlohmann::json tree_ = nullptr;
    std::set<std::pair<std::string, std::string>> indexes_;
    TokenValidator validator_;
    std::string file_;
    unsigned long long generation_ = 0;

    std::mutex file_mutex_; // orders the writes of the file
    unsigned long long written_ = 0;
    StubServer server_; // last: its threads stop before the state above goes
};
