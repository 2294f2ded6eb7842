#pragma once

#include "Authcation/ServiceAccountCredentials.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct HttpRequest;

// The outcome of one database call. `error` is empty on success; `value` is
// the node's JSON (null for an absent node, an object of the matching
// children for a query). On failure `error` holds the service's message
// ("Permission denied", the `.indexOn` refusal, ...) or the transport failure.
struct DbResult {
    long status = 0;
    nlohmann::json value;
    std::string error;

    bool ok() const { return error.empty(); }
    // A successful read that found something (neither null nor an empty object/array).
    bool has_value() const;
};

// A read whose object members keep the order in which the database sent them.
struct DbOrderedResult {
    long status = 0;
    nlohmann::ordered_json value;
    std::string error;

    bool ok() const { return error.empty(); }
};

class DbRef;

// Administrative client of the Firebase Realtime Database REST API, authorised
// with a service account (Bearer access token). When
// FIREBASE_DATABASE_EMULATOR_HOST is set (read on every call) requests go to
// http://host:port/<path>.json?ns=<database name> with "Bearer owner".
// Paths are '/'-separated; a segment that is not a valid key (empty, or
// holding . # $ [ ] / or a control character) is refused before anything is
// sent. The access token travels only over https, or over http to this
// machine (a local emulator). Every call blocks, never throws and may be made
// from several threads at once. On the GUI thread a call, token grant
// included, is bounded by UserActionDeadline and makes one attempt.
class RealtimeDatabase : public std::enable_shared_from_this<RealtimeDatabase> {
public:
    RealtimeDatabase(std::shared_ptr<ServiceAccountCredentials> credentials, std::string database_url);

    const std::string& database_url() const { return database_url_; }
    // The first label of the database address's host ("lumetto-default-rtdb").
    std::string namespace_name() const;

    DbResult get(const std::string& path) const;
    // The same read, keeping the answer's member order (records "in the order of the answer").
    DbOrderedResult get_ordered(const std::string& path) const;
    DbResult set(const std::string& path, const nlohmann::json& value) const;        // PUT
    DbResult update(const std::string& path, const nlohmann::json& children) const; // PATCH; a null child is removed
    DbResult remove(const std::string& path) const;                                  // DELETE
    // The children of `path` whose child `child_key` equals `value` exactly.
    DbResult query_equal(const std::string& path, const std::string& child_key,
                         const nlohmann::json& value) const;

    DbRef root();
    DbRef reference(const std::string& path);

    // Empty when `path` is acceptable, else the reason; "" is the root.
    static std::string check_path(const std::string& path);
    static bool is_valid_key(const std::string& key);

    static constexpr long kTimeoutMs = 15000;
    // The whole users node is read at a login by user name; it grows with the accounts.
    static constexpr std::size_t kMaxAnswerBytes = std::size_t(16) << 20;

private:
    // The service's answer to one call, or in `error` why there is none.
    struct Reply {
        long status = 0;
        std::string body;
        std::string error;
    };

    Reply exchange(const std::string& method, const std::string& path, const std::string& query,
                   const std::string* body) const;
    // The address of `path`: at the emulator when `emulator` names one, else
    // at the database; empty, with the reason in `error`, when there is none.
    std::string address_for(const std::string& emulator, const std::string& path, const std::string& query,
                            std::string& error) const;
    // Sends `request` with the access token (the emulator's own bearer when emulated).
    Reply authorised_send(const HttpRequest& request, bool emulated) const;
    DbResult send(const std::string& method, const std::string& path, const std::string& query,
                  const std::string* body) const;

    std::shared_ptr<ServiceAccountCredentials> credentials_;
    std::string database_url_;
};

// A place in the database: a client and a path. Cheap to copy; walking with
// child() never touches the network.
class DbRef {
public:
    DbRef() = default;
    DbRef(std::shared_ptr<RealtimeDatabase> db, std::string path);

    // "a/b" walks two levels. An invalid segment is kept and refused by the
    // operations, so nothing is sent for it.
    DbRef child(const std::string& relative) const;
    const std::string& path() const { return path_; }
    bool valid() const { return db_ != nullptr; } // false when no database client exists

    DbResult get() const;
    DbOrderedResult get_ordered() const;
    DbResult set(const nlohmann::json& value) const;
    DbResult update(const nlohmann::json& children) const;
    DbResult remove() const;
    DbResult order_by_child_equal_to(const std::string& child_key, const nlohmann::json& value) const;

private:
    std::shared_ptr<RealtimeDatabase> db_;
    std::string path_;
};
