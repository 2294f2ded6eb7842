#include "Core/Jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using SigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

constexpr size_t kP256CoordinateBytes = 32;

// Asked for by OpenSSL only for a key protected by a pass phrase. Without a
// callback of its own OpenSSL would prompt on the terminal and block there;
// this one refuses, notes that it was asked, and reading the key fails.
int refuse_pass_phrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked)
{
    *static_cast<bool*>(asked) = true;
    return 0;
}

PKeyPtr read_private_key(const std::string& pem, bool* needs_pass_phrase)
{
    *needs_pass_phrase = false;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return PKeyPtr(nullptr, EVP_PKEY_free);
    PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, needs_pass_phrase), EVP_PKEY_free);
    ERR_clear_error();
    return key;
}

PKeyPtr read_public_key(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return PKeyPtr(nullptr, EVP_PKEY_free);
    return PKeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

bool digest_sign(EVP_PKEY* key, const std::string& input, std::string& signature)
{
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return false;
    std::vector<unsigned char> buffer(length);
    if (EVP_DigestSign(ctx.get(), buffer.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return false;
    signature.assign(reinterpret_cast<const char*>(buffer.data()), length);
    return true;
}

bool digest_verify(EVP_PKEY* key, const std::string& input, const std::string& signature)
{
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// DER ECDSA-Sig-Value -> fixed-width R||S, as JWS wants it.
bool der_to_raw(const std::string& der, std::string& raw)
{
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), ECDSA_SIG_free);
    if (!sig)
        return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::vector<unsigned char> out(2 * kP256CoordinateBytes);
    if (BN_bn2binpad(r, out.data(), kP256CoordinateBytes) < 0 ||
        BN_bn2binpad(s, out.data() + kP256CoordinateBytes, kP256CoordinateBytes) < 0)
        return false;
    raw.assign(reinterpret_cast<const char*>(out.data()), out.size());
    return true;
}

bool raw_to_der(const std::string& raw, std::string& der)
{
    if (raw.size() != 2 * kP256CoordinateBytes)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    SigPtr sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(bytes, kP256CoordinateBytes, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + kP256CoordinateBytes, kP256CoordinateBytes, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* out = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &out);
    if (length <= 0)
        return false;
    der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return true;
}

// The private key in `pem` when it is of `expected_type`; otherwise nothing and `error` says why.
PKeyPtr usable_private_key(const std::string& pem, int expected_type, std::string& error)
{
    bool needs_pass_phrase = false;
    PKeyPtr key = read_private_key(pem, &needs_pass_phrase);
    if (!key) {
        error = needs_pass_phrase ? "the private key is protected by a pass phrase, which is not supported"
                                  : "the private key could not be read";
        return key;
    }
    if (EVP_PKEY_get_base_id(key.get()) != expected_type) {
        error = "the private key has the wrong type";
        return PKeyPtr(nullptr, EVP_PKEY_free);
    }
    return key;
}

Jwt::Result sign(const std::string& header_json, const std::string& claims_json, const std::string& pem,
                 int expected_type)
{
    Jwt::Result result;
    PKeyPtr key = usable_private_key(pem, expected_type, result.error);
    if (!key)
        return result;
    const std::string input = Jwt::base64url_encode(header_json) + "." + Jwt::base64url_encode(claims_json);
    std::string signature;
    if (!digest_sign(key.get(), input, signature)) {
        result.error = "signing failed";
        return result;
    }
    if (expected_type == EVP_PKEY_EC) {
        std::string raw;
        if (!der_to_raw(signature, raw)) {
            result.error = "signature conversion failed";
            return result;
        }
        signature = raw;
    }
    result.token = input + "." + Jwt::base64url_encode(signature);
    return result;
}

bool verify(const std::string& token, const std::string& public_pem, int expected_type)
{
    const auto last_dot = token.rfind('.');
    if (last_dot == std::string::npos || token.find('.') == last_dot)
        return false;
    PKeyPtr key = read_public_key(public_pem);
    if (!key || EVP_PKEY_get_base_id(key.get()) != expected_type)
        return false;
    std::string signature = Jwt::base64url_decode(token.substr(last_dot + 1));
    if (expected_type == EVP_PKEY_EC) {
        std::string der;
        if (!raw_to_der(signature, der))
            return false;
        signature = der;
    }
    return digest_verify(key.get(), token.substr(0, last_dot), signature);
}

std::string to_pem(EVP_PKEY* key, bool private_part)
{
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    const int ok = private_part ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

Jwt::KeyPair pair_of(EVP_PKEY* key)
{
    Jwt::KeyPair pair;
    if (key) {
        pair.private_pem = to_pem(key, true);
        pair.public_pem = to_pem(key, false);
        EVP_PKEY_free(key);
    }
    return pair;
}

} // namespace

Jwt::Result Jwt::sign_es256(const std::string& header_json, const std::string& claims_json,
                            const std::string& private_key_pem)
{
    return sign(header_json, claims_json, private_key_pem, EVP_PKEY_EC);
}

Jwt::Result Jwt::sign_rs256(const std::string& header_json, const std::string& claims_json,
                            const std::string& private_key_pem)
{
    return sign(header_json, claims_json, private_key_pem, EVP_PKEY_RSA);
}

std::string Jwt::check_rs256_key(const std::string& private_key_pem)
{
    std::string error;
    usable_private_key(private_key_pem, EVP_PKEY_RSA, error);
    return error;
}

bool Jwt::verify_es256(const std::string& token, const std::string& public_key_pem)
{
    return verify(token, public_key_pem, EVP_PKEY_EC);
}

bool Jwt::verify_rs256(const std::string& token, const std::string& public_key_pem)
{
    return verify(token, public_key_pem, EVP_PKEY_RSA);
}

std::string Jwt::base64url_encode(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2)
            out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string Jwt::base64url_decode(const std::string& text)
{
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-' || c == '+') return 62;
        if (c == '_' || c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int v = value_of(c);
        if (v < 0)
            return {};
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

Jwt::KeyPair Jwt::generate_ec_p256()
{
    return pair_of(EVP_EC_gen("P-256"));
}

Jwt::KeyPair Jwt::generate_rsa(int bits)
{
    return pair_of(EVP_RSA_gen(static_cast<unsigned>(bits)));
}
