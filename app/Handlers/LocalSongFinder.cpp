#include "Handlers/LocalSongFinder.h"

#include "Core/Log.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// Lyrics are handled as code points, so that "characters" and "white space"
// mean what a reader sees, also outside ASCII.
using Text = std::u32string;

Text decode_utf8(const std::string& bytes)
{
    Text text;
    text.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= bytes.size();
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            text.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        text.push_back(code);
        i += length;
    }
    return text;
}

std::string encode_utf8(const Text& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (const char32_t code : text) {
        if (code < 0x80) {
            bytes.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (code >> 6)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | (code >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (code >> 18)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return bytes;
}

bool is_line_break(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// White space in the Unicode sense (the separators and the ASCII controls
// that count as space), line breaks included.
bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Text trimmed(const Text& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

Text right_trimmed(Text text)
{
    while (!text.empty() && is_space(text.back()))
        text.pop_back();
    return text;
}

// Non-empty trimmed lines; "\r\n" is one break.
std::vector<Text> split_lines(const Text& text)
{
    std::vector<Text> lines;
    Text line;
    const auto flush = [&] {
        Text kept = trimmed(line);
        if (!kept.empty())
            lines.push_back(std::move(kept));
        line.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_line_break(text[i])) {
            line.push_back(text[i]);
            continue;
        }
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
            ++i;
        flush();
    }
    flush();
    return lines;
}

// Cuts after every '.', '!' or '?' that white space follows, dropping that space.
std::vector<Text> split_sentences(const Text& line)
{
    std::vector<Text> pieces;
    Text piece;
    const auto flush = [&] {
        Text kept = trimmed(piece);
        if (!kept.empty())
            pieces.push_back(std::move(kept));
        piece.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        piece.push_back(line[i]);
        const bool mark = line[i] == U'.' || line[i] == U'!' || line[i] == U'?';
        if (mark && i + 1 < line.size() && is_space(line[i + 1])) {
            while (i + 1 < line.size() && is_space(line[i + 1]))
                ++i;
            flush();
        }
    }
    flush();
    return pieces;
}

// Cuts a chunk down to `max_chars` characters, the last three being "...".
// A limit too small for the dots is a plain cut to the limit.
Text limited(Text chunk, int max_chars)
{
    if (max_chars <= 0 || static_cast<int>(chunk.size()) <= max_chars)
        return chunk;
    if (max_chars < 3)
        return chunk.substr(0, static_cast<size_t>(max_chars));
    return right_trimmed(chunk.substr(0, static_cast<size_t>(max_chars - 3))) + U"...";
}

std::string value_or_empty(const PlaylistEntry& entry, const char* key)
{
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : it->second;
}

} // namespace

LocalSongFinder::LocalSongFinder(std::shared_ptr<LocalPlayerSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}

std::optional<SongRecord> LocalSongFinder::find_current_song()
{
    if (!snapshot_)
        return std::nullopt;
    const PlaylistEntry entry = snapshot_->get().entry;
    const std::string file_path = value_or_empty(entry, "file_path");
    const std::string artist = value_or_empty(entry, "artist_name");
    if (file_path.empty() || artist.empty())
        return std::nullopt;
    SongRecord song{{"id", file_path}, {"artist", artist}, {"song_url", file_path}, {"artist_url", file_path}};
    const auto name = entry.find("song_name");
    if (name != entry.end())
        song["name"] = name->second;
    return song;
}

TimeContext LocalSongFinder::get_time_context()
{
    LocalPlayerSnapshot::State state;
    if (snapshot_)
        state = snapshot_->get();
    const auto whole_seconds = [](long long ms) {
        return static_cast<int>(std::clamp<long long>(ms / 1000, 0, 1'000'000'000));
    };
    const int song_length = whole_seconds(state.duration_ms);
    last_song_length_s_.store(song_length);
    return {{"elapsed_time", whole_seconds(state.position_ms)}, {"song_length", song_length}};
}

std::string LocalSongFinder::get_lyrics()
{
    try {
        if (!snapshot_)
            return kNoLyrics;
        const PlaylistEntry entry = snapshot_->get().entry;
        if (entry.empty())
            return kNoLyrics;
        std::string lyrics = encode_utf8(trimmed(decode_utf8(value_or_empty(entry, "lyrics"))));
        if (lyrics.empty() && entry.count("Lyrics"))
            lyrics = encode_utf8(trimmed(decode_utf8(value_or_empty(entry, "Lyrics"))));
        return lyrics.empty() ? kNoLyrics : lyrics;
    } catch (const std::exception& e) {
        Log::print(std::string("[LocalSongFinder] Error getting lyrics: ") + e.what());
        return kNoLyrics;
    }
}

std::vector<std::string> LocalSongFinder::get_lyrics_chunks(bool preserve_newlines, std::optional<int> max_chars)
{
    const std::string lyrics = get_lyrics();
    try {
        const int seen = last_song_length_s_.load();
        return chunk_lyrics(lyrics, seen < 0 ? 0 : seen, preserve_newlines, max_chars);
    } catch (const std::exception& e) {
        Log::print(std::string("[LocalSongFinder] Error chunking lyrics: ") + e.what());
        return {};
    }
}

int LocalSongFinder::target_chunk_count(int song_length_s)
{
    const int length = song_length_s <= 0 ? kDefaultSongLengthS : song_length_s;
    int rounded = length / 30;
    const int rest = length % 30;
    if (rest > 15 || (rest == 15 && rounded % 2 == 1))
        ++rounded;
    return std::max(5, std::min(12, rounded));
}

std::vector<std::string> LocalSongFinder::chunk_lyrics(const std::string& lyrics, int song_length_s,
                                                       bool preserve_newlines, std::optional<int> max_chars)
{
    if (lyrics.empty() || lyrics == kNoLyrics)
        return {};
    std::vector<Text> lines = split_lines(decode_utf8(lyrics));
    if (lines.size() == 1)
        lines = split_sentences(lines.front());
    if (lines.empty())
        return {};

    const size_t target = static_cast<size_t>(target_chunk_count(song_length_s));
    const size_t size = std::max<size_t>(3, (lines.size() + target - 1) / target);
    const Text joiner = preserve_newlines ? Text(U"\n") : Text(U" ");
    std::vector<std::string> chunks;
    for (size_t start = 0; start < lines.size(); start += size) {
        Text chunk;
        for (size_t i = start; i < std::min(lines.size(), start + size); ++i)
            chunk += (i == start ? Text() : joiner) + lines[i];
        chunk = trimmed(chunk);
        if (max_chars)
            chunk = limited(std::move(chunk), *max_chars);
        chunks.push_back(encode_utf8(chunk));
    }
    return chunks;
}
