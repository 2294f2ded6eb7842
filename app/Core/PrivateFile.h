#pragma once

#include <string>

// Files that only their owner may read, such as token caches. A file is
// written beside its place and renamed over it, so a reader, or a crash part
// way, never meets half of it: the old file or the new one stays whole.
//
// The file being written is named after its place: "<name>.lumetto-part-"
// and six random letters or digits (on Windows, QSaveFile's own name). A
// writer killed part way (kill -9, a crash) leaves it behind, a whole or
// partial copy of a secret; whoever clears the file also clears these with
// remove_leftovers.
class PrivateFile {
public:
    // Empty on success, otherwise what went wrong.
    static std::string write_atomically(const std::string& path, const std::string& content);

    // Removes the temporary files that interrupted writes of `path` left
    // beside it; `path` itself stays. Answers how many went.
    static int remove_leftovers(const std::string& path);
};
