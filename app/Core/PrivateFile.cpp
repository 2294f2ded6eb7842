#include "Core/PrivateFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <QSaveFile>
#include <QString>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char* const kTemporaryInfix = ".lumetto-part-";
constexpr size_t kRandomLength = 6; // the X's that mkstemp fills in

// Whether `name` is one of the temporary names of the file named `target`.
bool is_temporary_name(const std::string& name, const std::string& target)
{
    const std::string prefix = target + kTemporaryInfix;
    if (name.size() != prefix.size() + kRandomLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

#if !defined(_WIN32)

std::string last_error() { return std::error_code(errno, std::generic_category()).message(); }

bool write_all(int fd, const std::string& content)
{
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

#endif

} // namespace

std::string PrivateFile::write_atomically(const std::string& path, const std::string& content)
{
#if defined(_WIN32)
    // The file system's access rules already keep a user's profile folder private.
    QSaveFile file(QString::fromStdString(path));
    // Unbuffered, so a short write shows at once instead of in a final flush
    // whose failure the commit would not see.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString().toStdString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(content.data(), static_cast<qint64>(content.size())) != static_cast<qint64>(content.size()) ||
        !file.commit())
        return file.errorString().toStdString();
    return {};
#else
    // mkstemp makes the file readable by its owner alone from the start.
    std::string temp = path + kTemporaryInfix + std::string(kRandomLength, 'X');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return last_error();
    ::fchmod(fd, 0600);
    const bool complete = write_all(fd, content) && ::fsync(fd) == 0;
    std::string error = complete ? std::string() : last_error();
    ::close(fd);
    if (complete && std::rename(temp.c_str(), path.c_str()) != 0)
        error = last_error();
    if (!error.empty())
        ::unlink(temp.c_str());
    return error;
#endif
}

int PrivateFile::remove_leftovers(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    const std::string name = target.filename().string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    int removed = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path& found = entries->path();
        std::error_code ignored;
        // A link with such a name goes itself; what it points to stays.
        if (is_temporary_name(found.filename().string(), name) && !fs::is_directory(fs::symlink_status(found, ignored)) &&
            fs::remove(found, ignored))
            ++removed;
    }
    return removed;
}
