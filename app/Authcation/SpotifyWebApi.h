#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// Why a Spotify request or login did not give what was asked for. The kinds
// matter to callers: an answer of the Web API with a failing status is printed
// and classified differently from a service that could not be reached.
struct SpotifyError {
    enum class Kind {
        None,
        WebApi,        // the Web API answered with a failing status; `http_status` and Spotify's message
        Transport,     // no answer: refused, timed out, dropped
        BadAnswer,     // an answer that could not be read
        Authorization, // the login was refused: by the user, or by the Accounts service
        System,        // the operating system refused something (the redirect port, for one)
        Login,         // the login itself failed; `message` is the text for the user
        Cancelled,     // a login given up because a newer one started; nothing to tell the user
    };

    Kind kind = Kind::None;
    long http_status = 0;
    std::string message;

    explicit operator bool() const { return kind != Kind::None; }
    bool is_web_api_error() const { return kind == Kind::WebApi; }

    static SpotifyError make(Kind kind, std::string message, long http_status = 0);
};

// Spotify's own message in a failing answer of the Web API or the Accounts
// service; the quoted start of the body when it has none.
std::string spotify_error_message(const std::string& body);

struct SpotifyResult {
    SpotifyError error;
    // The answer's JSON; nothing for an empty answer (204, nothing playing).
    std::optional<nlohmann::json> body;

    bool ok() const { return !error; }
};

// Spotify Web API client. It carries an access token alone and never renews
// it: once the token lapses every call answers 401 until the user connects
// again. Each call is one blocking HTTPS request; the object never changes
// after construction, so any number of threads may call at once.
class SpotifyWebApi {
public:
    // The base address is read from the settings now.
    explicit SpotifyWebApi(std::string access_token, long timeout_ms = 10000);

    const std::string& base_url() const { return base_url_; }

    SpotifyResult currently_playing() const;                      // Get Currently Playing Track
    SpotifyResult current_playback() const;                       // Get Playback State
    SpotifyResult start_playback() const;                         // Start/Resume Playback, active device
    SpotifyResult pause_playback() const;                         // Pause Playback
    SpotifyResult next_track() const;                             // Skip To Next
    SpotifyResult previous_track() const;                         // Skip To Previous
    SpotifyResult seek_track(long long position_ms) const;        // Seek To Position
    SpotifyResult volume(int volume_percent) const;               // Set Playback Volume
    SpotifyResult current_user() const;                           // Get Current User's Profile
    SpotifyResult audio_features(const std::vector<std::string>& track_ids) const;
    SpotifyResult current_user_top_artists(int limit, int offset, const std::string& time_range) const;
    SpotifyResult current_user_top_tracks(int limit, int offset, const std::string& time_range) const;

private:
    SpotifyResult call(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query = {}) const;

    const std::string access_token_;
    const std::string base_url_;
    const long timeout_ms_;
};
