#pragma once

#include "Authcation/SpotifyAuthorizationCodeFlow.h"
#include "Authcation/SpotifyWebApi.h"

#include <nlohmann/json.hpp>

#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The outcome of a login: the Web API client, or why there is none.
struct SpotifyAuthResult {
    std::shared_ptr<SpotifyWebApi> client;
    SpotifyError error;

    bool ok() const { return client && !error; }
};

// Connects the application to a user's Spotify account with the OAuth
// Authorization Code grant (client secret, no code verifier): the consent page
// opens in the default browser, a listener on the redirect address takes the
// browser's redirect (the one carrying this login's `state`), and the code is
// exchanged for an access token. The access token, its scopes and its expiry
// go to the token cache file `~/.spotify_cache`. The grant itself is
// SpotifyAuthorizationCodeFlow's, the listener SpotifyRedirectListener's and
// the clean-up of a taken redirect port SpotifyPortCleanup's; this class holds
// the settings, the client and the login's rules around them.
//
// Built on the GUI thread; `authenticate` blocks and belongs on a background
// thread. The Web API client it produces may be used from any thread.
class SpotifyPKCEAuth {
public:
    // Loads the environment, reads the Spotify settings and deletes the token cache file.
    SpotifyPKCEAuth();

    // Deletes `~/.spotify_cache` when it exists.
    void clear_cache();

    // Kills the processes listening on TCP `port` of 127.0.0.1 or of the
    // wildcard address (never this one).
    static void force_kill_port(int port = 5000);

    // The Web API client, running the whole login when this object holds none.
    // A login that waits for the browser ends when a newer login of this
    // process starts (error kind Cancelled) or after the redirect time-out.
    SpotifyAuthResult authenticate();

    // Called on the GUI thread with the consent page's address when no
    // browser could be opened for it, so the user can open it elsewhere.
    // Set before `authenticate` runs.
    using BrowserUnavailable = SpotifyAuthorizationCodeFlow::BrowserUnavailable;
    void set_browser_unavailable_handler(BrowserUnavailable handler);

    // How long a login waits for the browser to come back to the redirect address.
    static constexpr int kRedirectTimeoutMs = 5 * 60 * 1000;
    void set_redirect_timeout_ms(int timeout_ms);
    int redirect_timeout_ms() const;

    // One Web API call each, after `authenticate`; they print what happened.
    void play_track();
    void pause_track();
    void skip_next();
    void skip_previous();
    void set_volume(int volume_percent);
    std::optional<nlohmann::json> current_playback();
    void seek_track(long long position_ms);

    std::shared_ptr<SpotifyWebApi> client() const;
    // The answer of Get Current User's Profile taken during the login.
    std::optional<nlohmann::json> profile() const;
    const std::string& cache_file() const { return cache_path; }
    const std::string& scopes() const { return scope; }

    // The messages the platform manager shows for a refused login.
    static std::string trial_limited_message();
    static std::string denied_message();
    static std::string default_cache_path();

private:
    SpotifyAuthorizationCodeFlow flow() const;
    // The login once more after the processes holding the redirect port were killed.
    SpotifyError retry_after_port_cleanup(nlohmann::json& token_info);
    // Checks the token with the user's profile and keeps the client.
    SpotifyAuthResult take_token(const std::string& token);
    void run_command(const std::function<SpotifyResult(const SpotifyWebApi&)>& call, const std::string& done,
                     const std::string& failed_prefix);

    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> redirect_uri;
    std::string scope;
    std::string cache_path;

    std::atomic<int> redirect_timeout_ms_{kRedirectTimeoutMs};
    BrowserUnavailable browser_unavailable_;

    mutable std::mutex mutex_;
    std::shared_ptr<SpotifyWebApi> spotify_client;
    std::optional<nlohmann::json> user_info;
};
