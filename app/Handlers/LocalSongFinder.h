#pragma once

#include "Handlers/LocalPlayerSnapshot.h"
#include "Handlers/NowPlayingSource.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The now-playing source of the local platform. It answers from the local
// player's snapshot alone, never from the player, the playlist or a widget,
// so it may be called from any thread and outlives the player control that
// fed the snapshot. Songs carry the lyrics the user typed; the source hands
// them out whole or cut into a few passages matched to the song's length.
class LocalSongFinder : public NowPlayingSource, public LyricsSource {
public:
    static constexpr const char* kNoLyrics = "No lyrics available.";
    // The length assumed while the player does not know it yet.
    static constexpr int kDefaultSongLengthS = 180;

    explicit LocalSongFinder(std::shared_ptr<LocalPlayerSnapshot> snapshot);

    // `id` is the copy's file path, so a song change is a change of file.
    std::optional<SongRecord> find_current_song() override;
    // Also remembers the song length for the chunking.
    TimeContext get_time_context() override;
    std::string get_lyrics() override;
    std::vector<std::string> get_lyrics_chunks(bool preserve_newlines = true,
                                               std::optional<int> max_chars = std::nullopt) override;

    // The cutting rule on its own: lines (a lone line split into sentences),
    // grouped S at a time for a target of T chunks from the length.
    static std::vector<std::string> chunk_lyrics(const std::string& lyrics, int song_length_s,
                                                 bool preserve_newlines, std::optional<int> max_chars);
    // T: the length over 30 rounded half to even, held within 5 to 12; a
    // length of 0 counts as 180 seconds.
    static int target_chunk_count(int song_length_s);

private:
    std::shared_ptr<LocalPlayerSnapshot> snapshot_;
    std::atomic<int> last_song_length_s_{-1}; // −1: no time context asked for yet
};
