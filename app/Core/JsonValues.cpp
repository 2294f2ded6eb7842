#include "Core/JsonValues.h"

#include "Core/Env.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>

using nlohmann::json;

std::string JsonValues::shortened(const std::string& text)
{
    if (text.size() <= 60)
        return text;
    size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

std::string JsonValues::describe(const json& value)
{
    return shortened(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

long long JsonValues::whole_number(const json& object, const std::string& key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    const json& value = *it;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            throw std::runtime_error(key + " is out of range: " + describe(value));
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18)
            throw std::runtime_error(key + " is out of range: " + describe(value));
        return static_cast<long long>(number);
    }
    if (value.is_string()) {
        const std::string text = trim_copy(value.get<std::string>());
        size_t first_digit = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        const bool digits = text.size() > first_digit &&
                            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first_digit), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
        if (!digits)
            throw std::runtime_error(key + " is not a whole number: " + describe(value));
        try {
            return std::stoll(text);
        } catch (const std::exception&) {
            throw std::runtime_error(key + " is out of range: " + describe(value));
        }
    }
    throw std::runtime_error(key + " is not a whole number: " + describe(value));
}
