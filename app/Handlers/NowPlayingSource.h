#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A song record: `id`, `name`, `artist`, and optionally `album`, `song_url`
// and `artist_url`.
using SongRecord = std::map<std::string, std::string>;
// A time context: `elapsed_time` and `song_length` in whole seconds, zeros
// when no song is known or the source cannot tell.
using TimeContext = std::map<std::string, int>;

// What a music platform tells the pipeline about the song that plays. The
// generation loop, the snapshot task and the GUI thread call a source at the
// same time, several times a second, so answers must be quick and the calls
// safe against each other. Neither call ever throws.
class NowPlayingSource {
public:
    virtual ~NowPlayingSource() = default;

    // The current song, or nothing when no song is known.
    virtual std::optional<SongRecord> find_current_song() = 0;
    virtual TimeContext get_time_context() = 0;
};

// Offered in addition by a source whose songs carry lyrics (local files):
// the loop hands the chunks to the prompt writer once per song.
class LyricsSource {
public:
    virtual ~LyricsSource() = default;

    virtual std::string get_lyrics() = 0;
    virtual std::vector<std::string> get_lyrics_chunks(bool preserve_newlines = true,
                                                       std::optional<int> max_chars = std::nullopt) = 0;
};
