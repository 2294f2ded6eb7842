#include "support/EnvGuard.h"

#include "Core/Env.h"

EnvGuard::~EnvGuard()
{
    for (const auto& [name, value] : saved_) {
        if (value)
            Env::set(name, *value);
        else
            Env::unset(name);
    }
}

void EnvGuard::keep(const std::string& name)
{
    if (!saved_.count(name))
        saved_[name] = Env::get(name);
}

void EnvGuard::set(const std::string& name, const std::string& value)
{
    keep(name);
    Env::set(name, value);
}

void EnvGuard::unset(const std::string& name)
{
    keep(name);
    Env::unset(name);
}
