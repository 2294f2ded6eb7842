#include "ServiceAccountFile.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bio_text(BIO* bio)
{
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return memory ? std::string(memory->data, memory->length) : std::string();
}

std::string private_pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

std::string public_pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return {};
    return bio_text(bio.get());
}

Key read_private(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
}

std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string out;
    for (const unsigned char c : raw) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

bool write_private_file(const std::string& path, const std::string& text, std::string* error)
{
    const std::string temporary = path + ".part";
    std::error_code ec;
    fs::remove(temporary, ec);
    {
        std::ofstream out(temporary, std::ios::trunc);
        ::chmod(temporary.c_str(), 0600);
        out << text;
        if (!out.good()) {
            if (error)
                *error = "cannot write " + temporary;
            return false;
        }
    }
    fs::rename(temporary, path, ec);
    if (ec && error)
        *error = "cannot write " + path + ": " + ec.message();
    return !ec;
}

} // namespace

std::optional<ServiceAccountFile::Account> ServiceAccountFile::ensure(const std::string& path,
                                                                      const std::string& project_id,
                                                                      const std::string& token_uri, std::string* error)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);

    std::ifstream in(path);
    std::stringstream existing;
    existing << in.rdbuf();
    ordered_json file = ordered_json::parse(existing.str(), nullptr, false);
    Key key(nullptr, &EVP_PKEY_free);
    if (file.is_object() && file.contains("private_key") && file["private_key"].is_string())
        key = read_private(file["private_key"].get<std::string>());

    Account account;
    account.path = path;
    if (!key) {
        key = Key(EVP_RSA_gen(2048), &EVP_PKEY_free);
        if (!key) {
            if (error)
                *error = "cannot make an RSA key";
            return std::nullopt;
        }
        file = ordered_json::object();
        file["type"] = "service_account";
        file["project_id"] = project_id;
        file["private_key_id"] = random_hex(20);
        file["private_key"] = private_pem(key.get());
        file["client_email"] = "lumetto-local@" + project_id + ".iam.gserviceaccount.com";
        file["client_id"] = "100000000000000000001";
        file["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
        account.created = true;
    }
    const bool moved = !file.contains("token_uri") || file["token_uri"] != token_uri;
    file["token_uri"] = token_uri;
    if ((account.created || moved) && !write_private_file(path, file.dump(2), error))
        return std::nullopt;

    account.client_email = file.value("client_email", "");
    account.private_key_id = file.value("private_key_id", "");
    account.public_key_pem = public_pem(key.get());
    return account;
}
