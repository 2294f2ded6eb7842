#pragma once

#include <map>
#include <optional>
#include <string>

// Restores the named environment variables to their values at construction
// (or unset) when it goes out of scope.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Remembers the variable without changing it.
    void keep(const std::string& name);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};
