// The playlist file's reader on arbitrary text: no crash, no undefined
// behaviour, and whatever it reads is written back as a file that reads the
// same, whole (the round trip a save after a load makes).

#include "Authcation/LocalPlaylistFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const LocalPlaylistFile::Parsed read = LocalPlaylistFile::parse(text);
    if (!read.parsed && (read.is_list || !read.entries.empty()))
        std::abort();
    for (const auto& entry : read.entries)
        for (const char* key : {"file_path", "song_name", "artist_name"})
            if (!entry.count(key))
                std::abort();

    const std::string written = LocalPlaylistFile::serialize(read.entries);
    const LocalPlaylistFile::Parsed again = LocalPlaylistFile::parse(written);
    if (!again.parsed || !again.is_list || again.skipped != 0 || again.entries != read.entries)
        std::abort();
    // Every character outside ASCII is written as an escape.
    for (unsigned char c : written)
        if (c >= 0x80)
            std::abort();
    return 0;
}
