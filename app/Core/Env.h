#pragma once

#include <optional>
#include <string>

// Process environment access. Settings and secrets all arrive as environment
// variables; the GUI thread writes them during start-up, other threads only read.
class Env {
public:
    // The value, or nothing when the variable is not set at all.
    static std::optional<std::string> get(const std::string& name);
    // The value, or `fallback` when the variable is unset.
    static std::string value(const std::string& name, const std::string& fallback = {});
    static bool is_set(const std::string& name);
    // True when the variable holds a non-empty value.
    static bool has_value(const std::string& name);
    static void set(const std::string& name, const std::string& value);
    // Writes only when the variable is unset or holds another value, so that
    // threads reading the variable meanwhile never see it rewritten for
    // nothing. Returns true when it wrote.
    static bool set_if_changed(const std::string& name, const std::string& value);
    static void unset(const std::string& name);
};

// Trims ASCII white space from both ends.
std::string trim_copy(const std::string& text);
