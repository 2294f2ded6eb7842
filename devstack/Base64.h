#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

// Base64 as the picture engines carry pictures in JSON (the standard
// alphabet, padded, no line breaks).
inline std::string base64_encoded(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Nothing when `text` is not base64. A data URL's head ("data:image/png;base64,") is skipped.
inline std::optional<std::string> base64_decoded(std::string text)
{
    if (text.rfind("data:", 0) == 0) {
        const size_t comma = text.find(',');
        if (comma == std::string::npos)
            return std::nullopt;
        text.erase(0, comma + 1);
    }
    if (text.size() % 4 != 0 || text.size() > (size_t(1) << 30))
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // The decoder counts the padding as bytes.
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}
