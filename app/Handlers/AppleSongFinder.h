#pragma once

#include "Handlers/NowPlayingSource.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

// The Apple Music now-playing source: reads what the product's Apple Music
// player page keeps in users/<uid>/player/apple/nowPlaying. Every call makes
// one fresh database read; nothing is cached, so calls from several threads at
// once are fine.
class AppleCurrentSongFinder : public NowPlayingSource {
public:
    explicit AppleCurrentSongFinder(std::string user_id);

    // The song record (`id`, `name`, `artist`, `song_url`, `artist_url`), or
    // nothing when no song is known or the read fails.
    std::optional<SongRecord> find_current_song() override;
    // `elapsed_time` and `song_length` in whole seconds; zeros when there is
    // no song or the read fails.
    TimeContext get_time_context() override;

    const std::string& user_id() const { return user_id_; }

    // `name` cut before the first " - ", then before the first " (".
    static std::string clean_song_name(const std::string& name);

private:
    // The now-playing record; an absent record reads as an empty object.
    // Throws std::runtime_error when the read fails.
    nlohmann::json read_now_playing() const;

    std::string user_id_;
};
