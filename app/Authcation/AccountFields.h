#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>

// Checks and conversions shared by the account windows.
class AccountFields {
public:
    // Only ASCII letters, digits and the underscore, and at least one of them.
    static bool is_user_name(const QString& text);
    // The age as a whole number when `text` is made of ASCII decimal digits
    // only (leading zeros dropped); nothing for anything else, also for a
    // number too large to hold.
    static std::optional<std::uint64_t> parse_age(const QString& text);
    // A record value as a field shows it: a string as it stands, a number in
    // decimal, nothing for null or a missing key.
    static QString display_text(const nlohmann::json& record, const char* key);
};
