#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

// The outcome of one authentication-service call. `error` is empty on success;
// otherwise it holds the service's own message (for instance "EMAIL_EXISTS",
// "INVALID_PASSWORD", "WEAK_PASSWORD : Password should be at least 6
// characters") or the transport failure, so a window can show it as it stands.
struct AuthResult {
    long status = 0;                            // HTTP status; 0 when no answer arrived
    nlohmann::json body = nlohmann::json::object(); // the parsed answer (an object; empty when none)
    std::string error;

    bool ok() const { return error.empty(); }
    // body[key] as text; empty when absent or not a string.
    std::string text(const std::string& key) const;
};

// Client of the Firebase Authentication REST API (Identity Toolkit v1 and the
// secure-token service). Configured with the web client configuration map
// (`apiKey`, `authDomain`, `databaseURL`, `projectId`, `storageBucket`,
// `messagingSenderId`, `appId`); only `apiKey` is needed for the calls.
// When FIREBASE_AUTH_EMULATOR_HOST is set (read on every call) the calls go to
// the emulator at that host:port instead. Every call blocks, never throws and
// may be made from any thread. No key, token or password is ever logged.
class FirebaseAuthClient {
public:
    using Config = std::map<std::string, std::string>;

    explicit FirebaseAuthClient(Config config);

    const Config& config() const { return config_; }
    std::string api_key() const;

    // accounts:signUp -> idToken, refreshToken, localId, email, expiresIn.
    AuthResult sign_up(const std::string& email, const std::string& password) const;
    // accounts:signInWithPassword -> idToken, refreshToken, localId, ...
    AuthResult sign_in(const std::string& email, const std::string& password) const;
    // accounts:lookup -> users[...]
    AuthResult get_account_info(const std::string& id_token) const;
    // Secure-token refresh. The answer keeps the service's own snake-case
    // fields (id_token, refresh_token, user_id, expires_in) and also carries
    // them as idToken, refreshToken, userId, expiresIn.
    AuthResult refresh(const std::string& refresh_token) const;
    // accounts:sendOobCode with requestType PASSWORD_RESET.
    AuthResult send_password_reset_email(const std::string& email) const;
    // accounts:sendOobCode with requestType VERIFY_EMAIL; `timeout_ms` lets a
    // window bound the wait as it needs.
    AuthResult send_email_verification(const std::string& id_token, long timeout_ms = 10000) const;

    // `emailVerified` of the first entry of a lookup answer's `users`
    // (absent or malformed counts as false).
    static bool email_verified(const AuthResult& lookup);

    // The REST base in use: "https://identitytoolkit.googleapis.com/v1", or
    // "http://host:port/identitytoolkit.googleapis.com/v1" for the emulator.
    static std::string identity_toolkit_base_url();
    // "https://securetoken.googleapis.com/v1" or its emulator form.
    static std::string secure_token_base_url();

    // Time-out of each call unless the call says otherwise; on the GUI thread
    // it is cut to what UserActionDeadline allows there.
    static constexpr long kTimeoutMs = 15000;

private:
    AuthResult post_identity(const std::string& method, const nlohmann::json& body, long timeout_ms) const;

    Config config_;
};
