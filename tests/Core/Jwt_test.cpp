#include "Core/Jwt.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32 // the check runs in a child process without a terminal
// `plain_pem` re-encrypted with a pass phrase, in the PKCS#8 form or in the
// older form with its "Proc-Type: 4,ENCRYPTED" header.
std::string encrypted(const std::string& plain_pem, const std::string& pass_phrase, bool traditional)
{
    BIO* in = BIO_new_mem_buf(plain_pem.data(), static_cast<int>(plain_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!key)
        return {};
    BIO* out = BIO_new(BIO_s_mem());
    auto* phrase = reinterpret_cast<unsigned char*>(const_cast<char*>(pass_phrase.data()));
    const int length = static_cast<int>(pass_phrase.size());
    const int ok = traditional
                       ? PEM_write_bio_PrivateKey_traditional(out, key, EVP_aes_256_cbc(), phrase, length, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), phrase, length, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem = ok == 1 ? std::string(data, static_cast<size_t>(size)) : std::string();
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

// Signs in a child process that has no terminal and finds the pass phrase
// waiting on its standard input, where a prompt would read it. Answers what
// the child saw: "signed", or the error, then anything written to stderr.
std::string sign_where_a_prompt_could_be_answered(const std::string& pem, const std::string& pass_phrase, bool rsa)
{
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0)
        return "no pipes";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid(); // no controlling terminal: a prompt falls back to stdin and stderr
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close(input[1]);
        const Jwt::Result result = rsa ? Jwt::sign_rs256(R"({"alg":"RS256"})", "{}", pem)
                                       : Jwt::sign_es256(R"({"alg":"ES256"})", "{}", pem);
        const std::string said = (result.ok() ? std::string("signed") : result.error) + "|";
        if (::write(1, said.data(), said.size()) < 0)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(input[0]);
    ::close(output[1]);
    const std::string answer = pass_phrase + "\n" + pass_phrase + "\n";
    if (::write(input[1], answer.data(), answer.size()) < 0)
        return "no input";
    ::close(input[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof(buffer))) > 0;)
        seen.append(buffer, static_cast<size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return seen;
}

TEST(Jwt, KeyWithAPassPhraseFailsWithoutAPrompt)
{
    const std::string protected_text = "the private key is protected by a pass phrase, which is not supported|";
    const auto ec = Jwt::generate_ec_p256();
    const auto rsa = Jwt::generate_rsa(2048);
    for (const bool traditional : {false, true}) {
        SCOPED_TRACE(traditional ? "traditional" : "PKCS#8");
        const std::string ec_pem = encrypted(ec.private_pem, "hunter2", traditional);
        const std::string rsa_pem = encrypted(rsa.private_pem, "hunter2", traditional);
        ASSERT_NE(ec_pem.find("ENCRYPTED"), std::string::npos);
        ASSERT_NE(rsa_pem.find("ENCRYPTED"), std::string::npos);

        // Nothing asked, nothing read: the child's whole output is the error.
        EXPECT_EQ(sign_where_a_prompt_could_be_answered(ec_pem, "hunter2", false), protected_text);
        EXPECT_EQ(sign_where_a_prompt_could_be_answered(rsa_pem, "hunter2", true), protected_text);

        const auto result = Jwt::sign_es256("{}", "{}", ec_pem);
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.token.empty());
    }
    // A key without a pass phrase still signs, and a broken one keeps its own error.
    EXPECT_EQ(sign_where_a_prompt_could_be_answered(ec.private_pem, "", false), "signed|");
    EXPECT_EQ(Jwt::sign_es256("{}", "{}", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error,
              "the private key could not be read");
}

#endif

} // namespace
