#pragma once

#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Stand-in for the Spotify Accounts service and the Spotify Web API, two
// servers on 127.0.0.1 with ephemeral ports.
//
// Accounts: GET /authorize checks the client id and the registered redirect
// address and, playing the user on the consent page, redirects the browser to
// the redirect address with a one-time `code` and the given `state` (or with
// `error=access_denied` when the user refuses). With the consent page shown
// (set_consent_page), it answers a page with "Agree" and "Cancel" buttons
// instead, for a person in a real browser; the buttons lead to the same
// redirect. POST /api/token checks the Basic authorisation, the code and the
// redirect address, and issues an access token.
//
// Web API (under /v1): a scripted playback state, the player commands, the
// profile, audio features and top items, with Spotify's refusals: 401 for a
// lapsed or unknown token, 403 naming the developer dashboard for an account
// the app does not admit, 404 "No active device found" for player commands
// without a device. A playback state is either fixed (play) or a list of
// songs played in real time (play_list): the position advances while playing,
// the next song follows at the end, and the player commands act on the list.
class SpotifyStandIn {
public:
    // Ports 0 pick free ports; a demo uses the fixed development ports.
    SpotifyStandIn(std::string client_id, std::string client_secret, std::string redirect_uri,
                   int accounts_port = 0, int api_port = 0);

    std::string accounts_base_url() const { return accounts_.base_url(); }
    std::string api_base_url() const { return api_.base_url() + "/v1"; }
    StubServer& accounts() { return accounts_; }
    StubServer& api() { return api_; }

    // The user on the consent page: approve (default) or refuse.
    void set_user_approves(bool approves);
    // Shows the consent page to the browser instead of deciding at once.
    void set_consent_page(bool shown);
    // Consent pages answered so far (each GET /authorize that reached the user).
    int consent_pages_shown() const;
    // An access token, issued as if a login had taken place.
    std::string issue_token();
    // Every token issued so far answers 401 "The access token expired".
    void lapse_tokens();
    // An account the app does not admit: every Web API call answers 403.
    void set_account_admitted(bool admitted);
    // Without an active device the player commands answer 404 and the
    // playback queries answer 204.
    void set_active_device(bool active);
    void set_profile(nlohmann::json profile);

    // Playback states.
    void set_nothing_playing();
    void play(nlohmann::json item, long long progress_ms, bool is_playing = true,
              const std::string& type = "track");
    // Plays `items` (tracks) one after the other from the first, looping,
    // with the position advancing by the clock while playing.
    void play_list(std::vector<nlohmann::json> items);
    // Milliseconds of a steady clock; the system's steady clock by default.
    void set_clock(std::function<long long()> now_ms);
    void play_episode(long long progress_ms = 120000);
    void play_advertisement();
    // Another device paused or resumed.
    void set_is_playing(bool is_playing);
    nlohmann::json playback_state() const;

    // Items as the Web API describes them.
    static nlohmann::json track(const std::string& id, const std::string& name, long long duration_ms,
                                const std::string& artist = "Track Artist", const std::string& album_artist = "",
                                const std::string& album_name = "The Album", const std::string& album_id = "album-1");
    static nlohmann::json compilation_track(const std::string& id, const std::string& name, long long duration_ms);
    static nlohmann::json track_without_album(const std::string& id, const std::string& name, long long duration_ms);

    // Seek positions and volumes received, in order.
    std::vector<long long> seeks() const;
    std::vector<int> volumes() const;

    // Three made-up tracks of a minute or so, for the demo stack.
    static std::vector<nlohmann::json> demo_tracks();

private:
    StubAnswer authorize(const RecordedRequest& request);
    StubAnswer decide(const RecordedRequest& request);
    StubAnswer redirect_with(const RecordedRequest& request, bool approved);
    std::string consent_page(const RecordedRequest& request) const;
    // Moves the list's position on to now (mutex_ held).
    void catch_up_locked() const;
    StubAnswer token(const RecordedRequest& request);
    // Spotify's refusal for the request's token or account; a 0 status when it may go on.
    StubAnswer refusal(const RecordedRequest& request) const;
    StubAnswer playback_answer(bool with_device);
    StubAnswer player_command(const RecordedRequest& request, const std::string& command);
    std::string new_secret(const std::string& prefix);
    void remember_token_locked(const std::string& access);

    // What it keeps of the requests is bounded.
    static constexpr size_t kCodesKept = 256;
    static constexpr size_t kTokensKept = 4096;
    static constexpr size_t kCommandsKept = 1000;

    const std::string client_id_;
    const std::string client_secret_;
    const std::string redirect_uri_;

    mutable std::mutex mutex_;
    bool approves_ = true;
    bool consent_page_ = false;
    std::vector<nlohmann::json> list_; // empty: a fixed playback state
    mutable size_t list_index_ = 0;
    mutable long long list_clock_ms_ = 0; // when progress_ms_ was last brought up to date
    std::function<long long()> now_ms_;
    int consent_pages_ = 0;
    int counter_ = 0;
    std::map<std::string, std::string> codes_; // unused code -> redirect address
    std::set<std::string> tokens_;
    std::set<std::string> lapsed_;
    bool admitted_ = true;
    bool device_ = true;
    nlohmann::json profile_;
    mutable nlohmann::json item_;
    std::string type_;
    mutable long long progress_ms_ = 0;
    bool is_playing_ = false;
    std::vector<long long> seeks_;
    std::vector<int> volumes_;

    // Last members: the servers stop before the state they read goes away.
    StubServer accounts_;
    StubServer api_;
};
