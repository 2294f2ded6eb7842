#pragma once

#include "StubServer.h"

#include <functional>
#include <mutex>
#include <set>
#include <string>

// Stand-in for Google's OAuth2 token endpoint, for the service-account grant.
// POST /token with the form grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer
// and assertion=<JWT>. The JWT must carry the header alg RS256 and a valid
// RS256 signature under the configured public key, and the claims iss (the
// service account's client_email), scope (holding the required scopes), aud
// (this endpoint's token_uri), iat and exp (exp - iat at most 3600, iat not in
// the future, exp not passed). A good grant answers
// {"access_token", "expires_in", "token_type": "Bearer"}; a bad one 400
// {"error": "invalid_grant", "error_description": ...}.
class TokenEndpointStandIn {
public:
    using Clock = std::function<double()>; // seconds since the epoch

    TokenEndpointStandIn(std::string public_key_pem, std::string client_email, int port = 0);

    StubServer& server() { return server_; }
    std::string token_uri() const { return server_.base_url() + "/token"; }

    // The clock that judges iat/exp and token lapse (the system clock by default).
    void set_clock(Clock clock);
    void set_expires_in(long seconds);
    void set_required_scopes(std::set<std::string> scopes);

    // True for a token this endpoint issued that has neither lapsed nor been revoked.
    bool is_valid(const std::string& token) const;
    void revoke_all();
    int grants_issued() const;
    // Every assertion received, good or bad (the first kAssertionsKept).
    static constexpr size_t kAssertionsKept = 1000;
    std::set<std::string> assertions() const;

private:
    StubAnswer handle(const RecordedRequest& request);
    std::string check_assertion(const std::string& assertion, double now) const;

    const std::string public_key_pem_;
    const std::string client_email_;

    mutable std::mutex mutex_;
    Clock clock_;
    long expires_in_ = 3599;
    std::set<std::string> required_scopes_;
    std::map<std::string, double> issued_; // token -> lapse time
    std::set<std::string> assertions_;
    int grants_ = 0;
    StubServer server_; // last: its threads stop before the state above goes
};
