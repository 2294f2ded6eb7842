#pragma once

#include <string>

// Compact JSON Web Tokens signed with OpenSSL: ES256 (the JWS form, raw R||S)
// and RS256. Keys are PEM text. Failures come back as an empty token and an
// error text; the key itself never appears in an error.
class Jwt {
public:
    struct Result {
        std::string token;
        std::string error;
        bool ok() const { return error.empty(); }
    };

    // `header_json` and `claims_json` are the exact JSON texts to encode.
    static Result sign_es256(const std::string& header_json, const std::string& claims_json,
                             const std::string& private_key_pem);
    static Result sign_rs256(const std::string& header_json, const std::string& claims_json,
                             const std::string& private_key_pem);

    // Empty when the PEM text is a private key that can sign RS256; otherwise
    // why not (a key protected by a pass phrase is refused, never prompted for).
    static std::string check_rs256_key(const std::string& private_key_pem);

    // Checks the signature of a compact token against a PEM public key.
    static bool verify_es256(const std::string& token, const std::string& public_key_pem);
    static bool verify_rs256(const std::string& token, const std::string& public_key_pem);

    static std::string base64url_encode(const std::string& bytes);
    // Empty on malformed input.
    static std::string base64url_decode(const std::string& text);

    // A fresh key pair as PEM texts, for self-checks and tests.
    struct KeyPair {
        std::string private_pem;
        std::string public_pem;
    };
    static KeyPair generate_ec_p256();
    static KeyPair generate_rsa(int bits = 2048);
};
