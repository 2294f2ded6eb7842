#pragma once

#include <string>

// The local stack's Apple Music signing key: an EC P-256 private key in a
// PEM PKCS#8 file (the shape of Apple's .p8 files), made at the first start
// and readable by its owner only. The application signs its developer token
// with it; only the local stand-ins ever see that token.
class AppleKeyFile {
public:
    // False, with `error`, when no key file exists and none can be made.
    static bool ensure(const std::string& path, std::string* error);
};
