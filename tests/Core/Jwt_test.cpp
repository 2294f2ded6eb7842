#include "Core/Jwt.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/TempDir.h"

namespace {

std::vector<std::string> split(const std::string& token)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(token.substr(start, dot - start));
    parts.push_back(token.substr(start));
    return parts;
}

TEST(Jwt, Base64UrlRoundTripsWithoutPadding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Jwt::base64url_encode(bytes), text);
        EXPECT_EQ(Jwt::base64url_decode(text), bytes);
    }
    EXPECT_EQ(Jwt::base64url_decode("not*valid"), "");
}

TEST(Jwt, Es256TokenHasRawSignatureAndVerifies)
{
    const auto keys = Jwt::generate_ec_p256();
    const std::string header = R"({"alg":"ES256","kid":"KEY123"})";
    const std::string claims = R"({"iss":"TEAM","iat":1,"exp":43201})";
    const auto result = Jwt::sign_es256(header, claims, keys.private_pem);
    ASSERT_TRUE(result.ok()) << result.error;

    const auto parts = split(result.token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Jwt::base64url_decode(parts[0]), header);
    EXPECT_EQ(Jwt::base64url_decode(parts[1]), claims);
    EXPECT_EQ(Jwt::base64url_decode(parts[2]).size(), 64u);
    EXPECT_TRUE(Jwt::verify_es256(result.token, keys.public_pem));

    std::string tampered = result.token;
    tampered[parts[0].size() + 2] ^= 1;
    EXPECT_FALSE(Jwt::verify_es256(tampered, keys.public_pem));
    EXPECT_FALSE(Jwt::verify_es256(result.token, Jwt::generate_ec_p256().public_pem));
}

TEST(Jwt, Es256SignatureVerifiesWithTheOpensslCommandLine)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command line not installed";
    const auto keys = Jwt::generate_ec_p256();
    const auto result = Jwt::sign_es256(R"({"alg":"ES256"})", R"({"iss":"x"})", keys.private_pem);
    ASSERT_TRUE(result.ok());
    const auto parts = split(result.token);
    const std::string raw = Jwt::base64url_decode(parts[2]);

    // openssl wants DER; build it from R and S by hand to stay independent of our code.
    auto integer = [](std::string bytes) {
        while (bytes.size() > 1 && bytes[0] == 0 && !(static_cast<unsigned char>(bytes[1]) & 0x80))
            bytes.erase(0, 1);
        if (static_cast<unsigned char>(bytes[0]) & 0x80)
            bytes.insert(0, 1, '\0');
        return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
    };
    const std::string body = integer(raw.substr(0, 32)) + integer(raw.substr(32));
    const std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;

    TempDir dir;
    dir.write("pub.pem", keys.public_pem);
    dir.write("input", parts[0] + "." + parts[1]);
    dir.write("sig.der", der);
    const std::string command = "openssl dgst -sha256 -verify '" + dir.file("pub.pem") + "' -signature '" +
                                dir.file("sig.der") + "' '" + dir.file("input") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Jwt, Rs256SignsAndVerifies)
{
    const auto keys = Jwt::generate_rsa(2048);
    const auto result = Jwt::sign_rs256(R"({"alg":"RS256","typ":"JWT"})", R"({"iss":"sa@example"})", keys.private_pem);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(Jwt::verify_rs256(result.token, keys.public_pem));
    EXPECT_FALSE(Jwt::verify_es256(result.token, keys.public_pem));
}

TEST(Jwt, BadKeysFailWithoutEchoingTheKey)
{
    const std::string bogus = "-----BEGIN PRIVATE KEY-----\nSECRETMATERIAL\n-----END PRIVATE KEY-----\n";
    const auto result = Jwt::sign_es256("{}", "{}", bogus);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.token.empty());
    EXPECT_EQ(result.error.find("SECRETMATERIAL"), std::string::npos);

    const auto rsa = Jwt::generate_rsa(2048);
    EXPECT_FALSE(Jwt::sign_es256("{}", "{}", rsa.private_pem).ok());
}

} // namespace
