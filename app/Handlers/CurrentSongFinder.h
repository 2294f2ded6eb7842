#pragma once

#include "Handlers/NowPlayingSource.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

class SpotifyWebApi;

// The now-playing source for Spotify: asks the Web API what the user is
// playing and turns the answer into a song record and a time context. It keeps
// no state of its own; every call makes its own request, so the loop, the
// snapshot task and the GUI thread may call it at the same moment.
class CurrentSongFinder : public NowPlayingSource {
public:
    explicit CurrentSongFinder(std::shared_ptr<SpotifyWebApi> spotify_object);

    // `id`, `name`, `artist`, `song_url`, `artist_url`; nothing when no track
    // plays or the request fails.
    std::optional<SongRecord> find_current_song() override;
    // `elapsed_time` and `song_length` in whole seconds; zeros when nothing
    // plays or the request fails.
    TimeContext get_time_context() override;

    std::optional<std::string> get_current_album();
    std::optional<std::string> get_current_albumId();
    std::optional<double> get_current_song_duration();
    std::optional<nlohmann::json> get_current_track_audio_features();
    std::optional<nlohmann::json> current_user_top_artists(int limit = 20, int offset = 0,
                                                           const std::string& time_range = "medium_term");
    std::optional<nlohmann::json> current_user_top_tracks(int limit = 20, int offset = 0,
                                                          const std::string& time_range = "medium_term");

    // The name cut before the first " - ", then before the first " (".
    static std::string clean_song_name(const std::string& name);

private:
    std::optional<nlohmann::json> current_album(const char* what);

    std::shared_ptr<SpotifyWebApi> spotify_object;
};
