#pragma once

#include "Authcation/SpotifyWebApi.h"

#include <nlohmann/json.hpp>

#include <QUrl>

#include <functional>
#include <optional>
#include <string>

class SpotifyRedirectListener;

// One run of the Authorization Code grant with the client secret: the consent
// page in the browser (with a random `state`), the redirect through a
// SpotifyRedirectListener, and the exchange of the code for an access token
// at the Accounts service. A token answer that holds a token goes to the
// token cache file, which keeps only the access token, its scopes and its
// expiry.
//
// The login waiting for its redirect in this process, if any, ends when a new
// one starts (error kind Cancelled), so that an abandoned login never holds
// the port against the next. Blocking; runs on the login's background thread.
class SpotifyAuthorizationCodeFlow {
public:
    // Called on the GUI thread with the consent page's address when no
    // browser could be opened for it.
    using BrowserUnavailable = std::function<void(const QUrl& consent_page)>;

    struct Config {
        std::optional<std::string> client_id;
        std::optional<std::string> client_secret;
        std::optional<std::string> redirect_uri;
        std::string scope; // space-separated
        std::string cache_path;
    };

    SpotifyAuthorizationCodeFlow(Config config, BrowserUnavailable browser_unavailable);

    // A cached token that is still good for our scopes, or nothing.
    std::optional<nlohmann::json> cached_token() const;

    // Consent page in the browser, redirect, code exchange. `token_info` is
    // the Accounts service's answer (null when it gave none that reads as an
    // object); it is also written to the cache file when it holds a token.
    // While the redirect port is in use, binding it is tried again for
    // `port_grace_ms`.
    SpotifyError run_interactive(nlohmann::json& token_info, int port_grace_ms, int redirect_timeout_ms) const;

private:
    SpotifyError consent_and_exchange(SpotifyRedirectListener& listener, const std::string& state,
                                      int redirect_timeout_ms, nlohmann::json& token_info) const;
    SpotifyError exchange(const std::string& code, nlohmann::json& token_info) const;
    SpotifyError missing_setting() const;

    const Config config_;
    const BrowserUnavailable browser_unavailable_;
};
