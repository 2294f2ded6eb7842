#pragma once

#include <string>
#include <vector>

// The demo library's one song, "Neon Tide": 45 seconds of music synthesised
// here from oscillators, plucked strings and noise (pad chords, an
// arpeggio, bass, drums and a lead melody, verse and chorus twice), with the
// typed lyrics that go with it. Nothing is downloaded or copied: the same
// code always writes the same WAV file.
class DemoSong {
public:
    static constexpr const char* kTitle = "Neon Tide";
    static constexpr const char* kArtist = "The Lumetto Demo Band";
    static constexpr const char* kFileName = "neon-tide.wav";
    static constexpr int kSampleRate = 44100;
    static constexpr double kSeconds = 45.0;

    static const char* lyrics();

    // The samples, mono, within -1 .. 1.
    static std::vector<float> samples();
    // A WAV file of those samples: 16-bit PCM, mono, 44.1 kHz.
    static std::string wav();

    // Makes `library_dir` a music library holding the song: writes
    // songs/neon-tide.wav when missing or not of the expected size, and the
    // playlist file local_playlist.json listing it when there is no readable
    // playlist yet. A playlist the user has changed is left alone. False,
    // with `error`, when a file cannot be written.
    static bool install(const std::string& library_dir, std::string* error);

    // The playlist file's text for entries of (file path, song, artist,
    // lyrics): a JSON array indented by two spaces, characters outside ASCII
    // as \u escapes, keys in that order, no line break after the bracket.
    struct Entry {
        std::string file_path, song_name, artist_name, lyrics;
    };
    static std::string playlist_text(const std::vector<Entry>& entries);
};
