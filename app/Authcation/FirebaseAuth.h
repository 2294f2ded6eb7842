#pragma once

#include "Authcation/FirebaseAuthClient.h"
#include "Authcation/RealtimeDatabase.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

// What `users/<uid>/info/platform` holds: nothing, a value, or unknown
// because the read failed. Callers tell the three apart: a failed read is
// reported differently from a value that is not a known platform.
struct StoredPlatform {
    enum class State { Absent, Value, Failed };

    State state = State::Absent;
    // The stored text (State::Value); a value of another JSON type as its JSON text.
    std::string value;
    // Why the read failed (State::Failed).
    std::string error;

    bool failed() const { return state == State::Failed; }
    // The platform to work with: the stored value, "null" when absent or unread.
    std::string platform_or_null() const { return state == State::Value ? value : "null"; }
    // The reading of a value found at info/platform (JSON null: absent).
    static StoredPlatform from_value(const nlohmann::json& value);
};

// What `users/<uid>/appleMusic/userToken` holds, as far as connecting goes: a
// token, none, or unknown because the read failed. A value that is not a
// non-empty text is no token. A failed read (a refusal, a time-out, a read cut
// short by an action's budget) is a failure and never "no token": each
// caller says so in its own words. The token itself is a secret and stays in
// the database.
struct StoredAppleMusicToken {
    enum class State { Absent, Present, Failed };

    State state = State::Absent;
    // Why the read failed (State::Failed).
    std::string error;

    bool present() const { return state == State::Present; }
    bool failed() const { return state == State::Failed; }
};

// The user store: a thin facade over the process-wide authentication client
// and the `users` node of the realtime database. It keeps no state of its own,
// so any number of instances may exist at once. Every operation blocks the
// calling thread, catches every failure, prints one line for it and answers an
// empty result instead.
class FirebaseAuth {
public:
    // Takes the shared clients, starting them on first use.
    FirebaseAuth();

    // The authentication client; windows call its operations themselves.
    std::shared_ptr<FirebaseAuthClient> auth;
    // The node `users`; windows walk it themselves.
    DbRef db_ref;

    // True when no record under `users` has the child `field_name` equal to
    // `value` (exact comparison). A failed query counts as taken.
    bool is_value_unique(const std::string& field_name, const nlohmann::json& value) const;

    // The sign-up answer (idToken, refreshToken, localId, ...), or nothing.
    std::optional<nlohmann::json> create_user(const std::string& email, const std::string& password) const;

    // Signs in and makes sure the user has a record; the uid, or nothing.
    std::optional<std::string> login_user(const std::string& email, const std::string& password) const;

    // (server id, key slot name) from the server-assignment service, or
    // (nothing, nothing) on any failure.
    std::pair<std::optional<std::string>, std::optional<std::string>> assign_server(const std::string& user_id) const;

    // users/<uid>/info/platform as stored, whatever it holds.
    StoredPlatform stored_platform(const std::string& uid) const;
    // Stores the platform as the text the tree expects ("null" is the
    // four-letter string, never a JSON null). "local" is never stored: it is
    // refused with an error and nothing is written.
    DbResult store_platform(const std::string& uid, const std::string& platform) const;
    // Reads users/<uid>/appleMusic/userToken now.
    StoredAppleMusicToken apple_music_token(const std::string& uid) const;

    // Both backend calls give up after this long.
    static constexpr long kBackendTimeoutMs = 5000;
};

// Gives the user's server place back when the main window closes. Prints the
// outcome; never fails, never repeats the request.
void release_server_user(const std::string& user_id);
