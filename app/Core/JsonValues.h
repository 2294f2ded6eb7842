#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Reading the loosely typed values that web pages and caches write into JSON:
// numbers that may come as text, and values quoted in error lines at a
// bounded length.
class JsonValues {
public:
    // Reads `object[key]` as a whole number: a JSON number loses its fraction,
    // a string of digits (optionally signed) is parsed, and an absent, null or
    // zero value gives 0. Anything else throws std::runtime_error naming the key.
    static long long whole_number(const nlohmann::json& object, const std::string& key);
    // A value as an error line quotes it: its JSON text, cut to about 60
    // characters, so that a page's oversized value cannot flood the log.
    static std::string describe(const nlohmann::json& value);
    // `text` cut to about 60 characters ("..." in place of the rest), never
    // inside a character of several bytes.
    static std::string shortened(const std::string& text);
};
