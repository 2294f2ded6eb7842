#pragma once

#include "Core/Jwt.h"
#include "Core/TimeSource.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The fields of a service-account JSON file that the OAuth2 grant needs.
struct ServiceAccount {
    std::string type;
    std::string project_id;
    std::string private_key_id;
    std::string private_key; // PEM, PKCS#8 RSA
    std::string client_email;
    std::string token_uri;

    // Reads and checks a service-account file; on failure returns nothing and
    // sets `error` (never with the key in it).
    static std::optional<ServiceAccount> from_file(const std::string& path, std::string* error);
    static std::optional<ServiceAccount> from_json_text(const std::string& text, std::string* error);
};

// An OAuth2 access token for a service account, obtained with the RS256 JWT
// grant at the account's `token_uri`. The token is reused until shortly before
// it lapses; when several threads need a new one at once only one grant is
// sent and the others wait for it. Safe from any thread. On the GUI thread the
// wait for a peer's grant and the grant itself are bounded by
// UserActionDeadline; the assertion is sent only over https, or over http to
// this machine.
class ServiceAccountCredentials {
public:
    struct Token {
        std::string access_token;
        std::string error;
        bool ok() const { return error.empty() && !access_token.empty(); }
    };

    static constexpr const char* kScopes =
        "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email";

    explicit ServiceAccountCredentials(ServiceAccount account,
                                       std::shared_ptr<TimeSource> clock = TimeSource::system());

    const ServiceAccount& account() const { return account_; }

    // A valid token: the cached one, or a fresh grant.
    Token access_token();
    // Forgets the cached token (for instance after the service refused it),
    // but only if it is still `rejected`, so a token a peer thread has just
    // renewed is kept.
    void invalidate(const std::string& rejected);

    // How long before the stated expiry a token is renewed (capped at half the
    // token's lifetime for very short-lived tokens).
    static constexpr double kRenewMarginSeconds = 300.0;
    static constexpr long kTimeoutMs = 15000;

private:
    struct Grant {
        Token token;
        double renew_at = 0.0;
    };
    Grant grant() const;
    // The signed JWT of the grant, issued at `issued_at` (whole seconds).
    Jwt::Result signed_assertion(long issued_at) const;
    // Waits while a peer thread is granting; false when the wait ran out of time.
    bool wait_for_peer_grant(std::unique_lock<std::mutex>& lock);

    const ServiceAccount account_;
    const std::shared_ptr<TimeSource> clock_;
    std::mutex mutex_;
    std::condition_variable grant_done_;
    bool granting_ = false; // one thread renews; the others wait for it
    std::string token_;
    double renew_at_ = 0.0;
};
