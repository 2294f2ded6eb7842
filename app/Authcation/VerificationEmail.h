#pragma once

#include <string>

// The verification e-mail, requested straight from the authentication
// service's REST API with the web API key (accounts:sendOobCode, VERIFY_EMAIL).
class VerificationEmail {
public:
    // True exactly when the service answered 200; a refusal, a transport
    // failure or a time-out counts as not sent.
    static bool send(const std::string& api_key, const std::string& id_token);

    static constexpr long kTimeoutMs = 10000;
};
