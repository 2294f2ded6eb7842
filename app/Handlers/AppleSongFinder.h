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

    // Reads `object[key]` as a whole number: a JSON number loses its fraction,
    // a string of digits (optionally signed) is parsed, and an absent, null or
    // zero value gives 0. Anything else throws std::runtime_error naming the key.
    static long long whole_number(const nlohmann::json& object, const std::string& key);
    // `name` cut before the first " - ", then before the first " (".
    static std::string clean_song_name(const std::string& name);
    // A value as an error line quotes it: its JSON text, cut to about 60
    // characters, so that a page's oversized value cannot flood the log.
    static std::string describe_value(const nlohmann::json& value);
    // `text` cut to about 60 characters ("..." in place of the rest).
    static std::string shortened(const std::string& text);

private:
    // The now-playing record; an absent record reads as an empty object.
    // Throws std::runtime_error when the read fails.
    nlohmann::json read_now_playing() const;

    std::string user_id_;
};
