#pragma once

#include <string>
#include <utility>
#include <vector>

// Reader for environment files in the usual syntax: NAME=value per line,
// '#' comments, blank lines, an optional leading "export ", single quotes
// (taken literally), double quotes (with \n, \t, \r, \", \\ escapes, and may
// span lines), '=' inside values, CRLF line ends and a UTF-8 byte-order mark.
// An unquoted value loses surrounding blanks and a trailing " # comment".
class EnvFile {
public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    static Entries parse(const std::string& text);
    // Sets every entry of the file that is not already set in the process
    // environment; of a name given twice the later line counts. Returns false
    // when the file cannot be read.
    static bool load_without_override(const std::string& path);
};
