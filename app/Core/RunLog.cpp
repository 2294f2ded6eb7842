#include "Core/RunLog.h"

#include "Core/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex& run_log_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& run_log_path()
{
    static std::string path = "lumetto_run.log";
    return path;
}

// Every path the log has had, as C strings that are never freed: the signal
// handler may still be reading an older one while the path changes.
std::atomic<const char*>& signal_path()
{
    static std::atomic<const char*> current{"lumetto_run.log"};
    return current;
}

void publish_for_signal_handler(const std::string& path)
{
    static std::vector<std::unique_ptr<char[]>> kept;
    auto copy = std::make_unique<char[]>(path.size() + 1);
    std::memcpy(copy.get(), path.c_str(), path.size() + 1);
    signal_path().store(copy.get());
    kept.push_back(std::move(copy));
}

} // namespace

void RunLog::set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(run_log_mutex());
    run_log_path() = path;
    publish_for_signal_handler(path);
}

const char* RunLog::path_for_signal_handler() { return signal_path().load(); }

std::string RunLog::path()
{
    std::lock_guard<std::mutex> lock(run_log_mutex());
    return run_log_path();
}

void RunLog::write(const std::string& message)
{
    const std::string line = message + "\n";
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(run_log_mutex());
        if (std::FILE* file = std::fopen(run_log_path().c_str(), "ab")) {
            written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
            written = (std::fclose(file) == 0) && written;
        }
    }
    if (!written)
        Log::raw_stderr(message);
    Log::notify(Log::Channel::RunLog, message);
}
