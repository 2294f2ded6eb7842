#pragma once

#include "Core/TimeSource.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

// The Apple Music developer token: an ES256-signed JSON Web Token made from
// the private key file at APPLE_PRIVATE_KEY_PATH, with the key id
// (APPLE_KEY_ID) and team id (APPLE_TEAM_ID). The newest token is kept in a
// disk cache and in the database node `appleTempToken`, where the product's
// Apple Music pages take it. The private key is read only to sign and is never
// printed, logged or stored anywhere else; tokens are never printed either.
class AppleAuth {
public:
    static constexpr long long kLifetimeSeconds = 43200; // 12 hours
    static constexpr const char* kCacheFileName = "dev_token_cache.json";

    // Reads the three Apple settings and makes sure a valid developer token
    // exists (get_developer_token).
    AppleAuth();

    // The developer token: from the disk cache, else from `appleTempToken`,
    // else newly made; nothing when it can be neither loaded nor made.
    std::optional<std::string> get_developer_token();
    bool load_token_from_disk();
    bool load_token_from_firebase();
    // Makes, stores and publishes a new token; on failure the object holds none.
    void generate_developer_token();
    // True when the current time has reached the expiry.
    bool token_expired() const;

    void set_user_token(const std::string& user_token);
    // `Authorization` and `Music-User-Token`. Throws std::runtime_error
    // "User token has not been set." without a user token, and
    // "Developer token is not available." when none can be had.
    std::map<std::string, std::string> get_auth_headers();
    bool is_ready();

    const std::optional<std::string>& developer_token() const { return developer_token_; }
    long long expiry() const { return expiry_; }

    // Starts the process-wide administrative database client from
    // FIREBASE_SERVICE_ACCOUNT_PATH and FIREBASE_DATABASE_URL, unless
    // LUMETTO_DISABLE_ADMIN says not to. Prints what it did; never fails.
    static void start_admin_database();

    // Where the disk cache lives: app/Authcation under the resource base in a
    // development build; the per-user application-data folder in a packaged
    // build, whose resource folder may be read-only.
    static std::string cache_path();

    // Test seam: the disk cache's path and the clock for every AppleAuth made
    // afterwards; an empty path or null clock restores the default.
    static void set_overrides_for_testing(const std::string& cache_path, std::shared_ptr<TimeSource> clock);

private:
    static std::shared_ptr<TimeSource> clock();
    void write_disk_cache(const std::string& token, long long expires_at) const;

    std::optional<std::string> team_id_;
    std::optional<std::string> key_id_;
    std::optional<std::string> private_key_path_;
    std::optional<std::string> developer_token_;
    long long expiry_ = 0;
    std::optional<std::string> user_token_;
    std::shared_ptr<TimeSource> clock_;
};
