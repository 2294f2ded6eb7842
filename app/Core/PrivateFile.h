#pragma once

#include <string>

// Files that only their owner may read, such as token caches. A file is
// written beside its place and renamed over it, so a reader, or a crash part
// way, never meets half of it: the old file or the new one stays whole.
class PrivateFile {
public:
    // Empty on success, otherwise what went wrong.
    static std::string write_atomically(const std::string& path, const std::string& content);
};
