// The environment-file reader on arbitrary text: no crash, no undefined
// behaviour, and every entry it gives has a name the reader itself accepts.

#include "Core/EnvFile.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool acceptable_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : EnvFile::parse(text)) {
        if (!acceptable_name(name))
            std::abort();
        (void)value;
    }
    return 0;
}
