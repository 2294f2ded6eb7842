#include "Core/PrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#if defined(_WIN32)
#include <QSaveFile>
#include <QString>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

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
    std::string temp = path + ".XXXXXX";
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
