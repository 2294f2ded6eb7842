#include "Core/Env.h"

#include <cstdlib>

std::optional<std::string> Env::get(const std::string& name)
{
    const char* raw = std::getenv(name.c_str());
    if (!raw)
        return std::nullopt;
    return std::string(raw);
}

std::string Env::value(const std::string& name, const std::string& fallback)
{
    return get(name).value_or(fallback);
}

bool Env::is_set(const std::string& name)
{
    return std::getenv(name.c_str()) != nullptr;
}

bool Env::has_value(const std::string& name)
{
    const char* raw = std::getenv(name.c_str());
    return raw && *raw;
}

void Env::set(const std::string& name, const std::string& value)
{
#if defined(_WIN32)
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

bool Env::set_if_changed(const std::string& name, const std::string& value)
{
    if (get(name) == value)
        return false;
    set(name, value);
    return true;
}

void Env::unset(const std::string& name)
{
#if defined(_WIN32)
    // An empty value removes the variable there.
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

std::string trim_copy(const std::string& text)
{
    const char* spaces = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}
