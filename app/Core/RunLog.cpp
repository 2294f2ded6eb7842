#include "Core/RunLog.h"

#include "Core/Log.h"

#include <cstdio>
#include <mutex>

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

} // namespace

void RunLog::set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(run_log_mutex());
    run_log_path() = path;
}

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
