#include "Authcation/SpotifyWebApi.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/Settings.h"

#include <utility>

namespace {

constexpr size_t kMaxQuotedBody = 200;

} // namespace

// The Web API words a refusal {"error": {"status": 401, "message": "..."}}, the
// Accounts service {"error": "...", "error_description": "..."}; anything else
// is quoted as far as it goes.
std::string spotify_error_message(const std::string& body)
{
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error")) {
        const auto& error = parsed["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return error["message"].get<std::string>();
        if (error.is_string()) {
            std::string text = error.get<std::string>();
            if (parsed.contains("error_description") && parsed["error_description"].is_string())
                text += ": " + parsed["error_description"].get<std::string>();
            return text;
        }
    }
    std::string text = trim_copy(body);
    if (text.size() > kMaxQuotedBody)
        text = text.substr(0, kMaxQuotedBody) + "...";
    return text.empty() ? std::string("no message") : text;
}

SpotifyError SpotifyError::make(Kind kind, std::string message, long http_status)
{
    SpotifyError error;
    error.kind = kind;
    error.message = std::move(message);
    error.http_status = http_status;
    return error;
}

SpotifyWebApi::SpotifyWebApi(std::string access_token, long timeout_ms)
    : access_token_(std::move(access_token)), base_url_(Settings::spotify_api_base_url()), timeout_ms_(timeout_ms)
{
}

SpotifyResult SpotifyWebApi::call(const std::string& method, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& query) const
{
    std::string target = path;
    if (!query.empty())
        target += "?" + HttpClient::form_encode(query);
    const std::string where = method + " " + target;

    HttpRequest request;
    request.method = method;
    request.url = base_url_ + target;
    request.timeout_ms = timeout_ms_;
    request.headers.emplace_back("Authorization", "Bearer " + access_token_);
    request.headers.emplace_back("Accept", "application/json");
    if (method != "GET")
        request.headers.emplace_back("Content-Type", "application/json");
    const HttpResponse response = HttpClient::send(request);

    SpotifyResult result;
    if (!response.transport_ok()) {
        result.error = SpotifyError::make(SpotifyError::Kind::Transport,
                                          "Could not reach the Spotify Web API (" + where + "): " + response.error);
        return result;
    }
    if (response.status < 200 || response.status >= 300) {
        result.error = SpotifyError::make(SpotifyError::Kind::WebApi,
                                          "HTTP " + std::to_string(response.status) + " on " + where + ": " +
                                              spotify_error_message(response.body),
                                          response.status);
        return result;
    }
    if (trim_copy(response.body).empty())
        return result;
    auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) {
        result.error = SpotifyError::make(SpotifyError::Kind::BadAnswer,
                                          "The Spotify Web API gave an answer that is not JSON (" + where + ")");
        return result;
    }
    result.body = std::move(parsed);
    return result;
}

SpotifyResult SpotifyWebApi::currently_playing() const
{
    return call("GET", "/me/player/currently-playing");
}

SpotifyResult SpotifyWebApi::current_playback() const
{
    return call("GET", "/me/player");
}

SpotifyResult SpotifyWebApi::start_playback() const
{
    return call("PUT", "/me/player/play");
}

SpotifyResult SpotifyWebApi::pause_playback() const
{
    return call("PUT", "/me/player/pause");
}

SpotifyResult SpotifyWebApi::next_track() const
{
    return call("POST", "/me/player/next");
}

SpotifyResult SpotifyWebApi::previous_track() const
{
    return call("POST", "/me/player/previous");
}

SpotifyResult SpotifyWebApi::seek_track(long long position_ms) const
{
    return call("PUT", "/me/player/seek", {{"position_ms", std::to_string(position_ms)}});
}

SpotifyResult SpotifyWebApi::volume(int volume_percent) const
{
    return call("PUT", "/me/player/volume", {{"volume_percent", std::to_string(volume_percent)}});
}

SpotifyResult SpotifyWebApi::current_user() const
{
    return call("GET", "/me");
}

SpotifyResult SpotifyWebApi::audio_features(const std::vector<std::string>& track_ids) const
{
    std::string ids;
    for (const auto& id : track_ids)
        ids += (ids.empty() ? "" : ",") + id;
    return call("GET", "/audio-features", {{"ids", ids}});
}

SpotifyResult SpotifyWebApi::current_user_top_artists(int limit, int offset, const std::string& time_range) const
{
    return call("GET", "/me/top/artists",
                {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}, {"time_range", time_range}});
}

SpotifyResult SpotifyWebApi::current_user_top_tracks(int limit, int offset, const std::string& time_range) const
{
    return call("GET", "/me/top/tracks",
                {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}, {"time_range", time_range}});
}
