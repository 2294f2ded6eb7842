#include "Core/Log.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

std::mutex& write_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& observer_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<int, Log::Observer>& observers()
{
    static std::map<int, Log::Observer> table;
    return table;
}

void write_line(std::FILE* stream, const std::string& line)
{
    std::string whole = line;
    whole.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mutex());
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

void diagnostic(const char* level, const std::string& message)
{
    const std::string line = std::string(level) + ": " + message;
    write_line(stderr, line);
    Log::notify(Log::Channel::Diagnostic, line);
}

} // namespace

void Log::print(const std::string& line)
{
    write_line(stdout, line);
    notify(Channel::Stdout, line);
}

void Log::debug(const std::string&) {}
void Log::info(const std::string& message) { diagnostic("INFO", message); }
void Log::warning(const std::string& message) { diagnostic("WARNING", message); }
void Log::error(const std::string& message) { diagnostic("ERROR", message); }

void Log::raw_stderr(const std::string& line) { write_line(stderr, line); }

int Log::add_observer(Observer observer)
{
    static int next = 0;
    std::lock_guard<std::mutex> lock(observer_mutex());
    observers()[++next] = std::move(observer);
    return next;
}

void Log::remove_observer(int handle)
{
    std::lock_guard<std::mutex> lock(observer_mutex());
    observers().erase(handle);
}

void Log::notify(Channel channel, const std::string& line)
{
    std::lock_guard<std::mutex> lock(observer_mutex());
    for (const auto& entry : observers())
        entry.second(channel, line);
}
