#include "AppleKeyFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

bool holds_ec_key(const std::string& path)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC;
}

} // namespace

bool AppleKeyFile::ensure(const std::string& path, std::string* error)
{
    if (holds_ec_key(path))
        return true;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::string temporary = path + ".part";
    fs::remove(temporary, ec);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(fd >= 0 ? ::fdopen(fd, "w") : nullptr, &std::fclose);
    if (fd >= 0 && !file)
        ::close(fd);
    const bool written = key && file && PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         std::fflush(file.get()) == 0;
    file.reset();
    if (written)
        fs::rename(temporary, path, ec);
    if (!written || ec) {
        if (error)
            *error = "cannot write the Apple Music key " + path;
        return false;
    }
    return true;
}
