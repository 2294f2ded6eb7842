#pragma once

#include <map>
#include <string>
#include <vector>

// One local song as the playlist file keeps it: `file_path`, `song_name`,
// `artist_name`, `lyrics`.
using PlaylistEntry = std::map<std::string, std::string>;

// The songs of the local playlist, in playlist order.
using PlaylistData = std::vector<PlaylistEntry>;

// The playlist file `local_playlist.json`: a JSON array of entries, indented
// by two spaces, every character outside ASCII written as a \u escape, the
// keys of each entry in the order file_path, song_name, artist_name, lyrics,
// and no newline after the closing bracket; an empty playlist is `[]`.
class LocalPlaylistFile {
public:
    static constexpr const char* kFileName = "local_playlist.json";

    struct Parsed {
        PlaylistData entries;
        bool parsed = false;  // the text is JSON
        bool is_list = false; // ... and an array
        int skipped = 0;      // array elements that are no entry
    };

    // The file's exact text for `entries`. Keys beyond the four are kept,
    // after them, so nothing a reader put there is lost on the next save.
    static std::string serialize(const PlaylistData& entries);

    // An entry needs `file_path`, `song_name` and `artist_name` as strings;
    // `lyrics` is a string, or absent or null for none. Other elements of
    // the array are skipped. Other keys are kept when they hold text.
    static Parsed parse(const std::string& text);

    // The entries of the file at `path`. A missing, unreadable or unparsable
    // file gives an empty list silently; a file that holds something else
    // than a list of entries gives what is well formed, with one printed line.
    static PlaylistData load(const std::string& path);

    // Replaces the file at `path` atomically: the text goes to a temporary
    // file beside it, which is then renamed over it, so a crash or a full
    // disk leaves the old file or the new one, never part of one. A file
    // there that could not be read as a list of songs is first kept as
    // `<path>.unreadable`, with one printed line. The folder must exist.
    // Empty on success, else the reason.
    static std::string save(const std::string& path, const PlaylistData& entries);
};
