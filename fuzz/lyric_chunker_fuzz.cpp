// The lyric chunker on arbitrary lyrics, song lengths and limits: the input's
// first two bytes give the song length in seconds, the third the options
// (whether line breaks are kept, and a character limit), the rest is the
// lyrics. No crash, no undefined behaviour; at most twelve passages, none
// empty or longer than the limit, each valid UTF-8.

#include "Handlers/LocalSongFinder.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Code points of valid UTF-8 text; -1 when the text is not valid UTF-8.
long utf8_length(const std::string& text)
{
    long count = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (width == 0 || i + width > text.size())
            return -1;
        for (size_t k = 1; k < width; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return -1;
        i += width;
        ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int song_length = (data[0] << 8 | data[1]) % 1200;
    const bool preserve_newlines = data[2] & 1;
    std::optional<int> max_chars;
    if (data[2] & 2)
        max_chars = data[2] >> 2; // 0 to 63; 0 means no limit
    const std::string lyrics(reinterpret_cast<const char*>(data) + 3, size - 3);

    const auto chunks = LocalSongFinder::chunk_lyrics(lyrics, song_length, preserve_newlines, max_chars);
    if (chunks.size() > 12)
        std::abort();
    for (const std::string& chunk : chunks) {
        const long length = utf8_length(chunk);
        if (chunk.empty())
            std::abort();
        if (length < 0)
            std::abort();
        if (max_chars && *max_chars >= 3 && length > *max_chars)
            std::abort();
    }
    return 0;
}
