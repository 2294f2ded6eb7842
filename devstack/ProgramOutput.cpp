#include "ProgramOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr auto kRepeatQuiet = std::chrono::seconds(60);
constexpr size_t kRememberedLines = 1000;
// A line longer than this is written in pieces.
constexpr size_t kLongestLine = 64 * 1024;

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string previous_of(const std::string& path)
{
    const fs::path file(path);
    return (file.parent_path() / (file.stem().string() + ".previous" + file.extension().string())).string();
}

} // namespace

ProgramOutput::ProgramOutput(std::string log_path, bool verbose, Show show)
    : log_path_(std::move(log_path)), verbose_(verbose), show_(std::move(show))
{
}

ProgramOutput::~ProgramOutput()
{
    finish(0);
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

bool ProgramOutput::open(std::string* error)
{
    std::error_code ec;
    fs::create_directories(fs::path(log_path_).parent_path(), ec);
    if (fs::exists(log_path_, ec))
        fs::rename(log_path_, previous_of(log_path_), ec);
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd_ < 0 && error)
        *error = "cannot write " + log_path_ + ": " + std::strerror(errno);
    return log_fd_ >= 0;
}

bool ProgramOutput::is_warning(const std::string& line)
{
    for (const char* level : {"WARNING: ", "ERROR: ", "CRITICAL: ", "FATAL: "})
        if (line.rfind(level, 0) == 0)
            return true;
    return false;
}

void ProgramOutput::follow(int stdout_fd, int stderr_fd)
{
    reader_ = std::thread([this, stdout_fd, stderr_fd] { read_loop(stdout_fd, stderr_fd); });
}

void ProgramOutput::finish(int wait_ms)
{
    if (!reader_.joinable())
        return;
    finish_by_ms_ = now_ms() + std::max(wait_ms, 1);
    reader_.join();
}

bool ProgramOutput::shown_recently(const std::string& line)
{
    const auto now = std::chrono::steady_clock::now();
    const auto it = shown_.find(line);
    if (it != shown_.end() && now - it->second < kRepeatQuiet)
        return true;
    if (shown_.size() >= kRememberedLines)
        shown_.clear();
    shown_[line] = now;
    return false;
}

void ProgramOutput::take_line(const std::string& line, bool from_stderr)
{
    write_all(log_fd_, line + "\n");
    if (verbose_)
        show_(line);
    else if (from_stderr && is_warning(line) && !shown_recently(line))
        show_(for_terminal(line));
}

void ProgramOutput::read_loop(int stdout_fd, int stderr_fd)
{
    struct Stream {
        int fd;
        bool is_stderr;
        std::string pending;
    };
    Stream streams[2] = {{stdout_fd, false, {}}, {stderr_fd, true, {}}};
    char buffer[16384];
    for (;;) {
        pollfd polled[2];
        nfds_t count = 0;
        for (const Stream& stream : streams)
            if (stream.fd >= 0)
                polled[count++] = {stream.fd, POLLIN, 0};
        if (count == 0)
            break;
        const long long finish_by = finish_by_ms_.load();
        if (finish_by != 0 && now_ms() >= finish_by)
            break;
        const int ready = ::poll(polled, count, 200);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Stream& stream = streams[0].fd == polled[i].fd ? streams[0] : streams[1];
            const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(stream.fd);
                stream.fd = -1;
                continue;
            }
            stream.pending.append(buffer, static_cast<size_t>(n));
            for (size_t end = stream.pending.find('\n'); end != std::string::npos; end = stream.pending.find('\n')) {
                take_line(stream.pending.substr(0, end), stream.is_stderr);
                stream.pending.erase(0, end + 1);
            }
            if (stream.pending.size() > kLongestLine) {
                take_line(stream.pending, stream.is_stderr);
                stream.pending.clear();
            }
        }
    }
    for (Stream& stream : streams) {
        if (!stream.pending.empty())
            take_line(stream.pending, stream.is_stderr);
        if (stream.fd >= 0)
            ::close(stream.fd);
    }
}
