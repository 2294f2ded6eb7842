#include "support/LogCapture.h"

LogCapture::LogCapture()
{
    handle_ = Log::add_observer([this](Log::Channel channel, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(channel, line);
    });
}

LogCapture::~LogCapture()
{
    Log::remove_observer(handle_);
}

std::vector<std::string> LogCapture::lines(Log::Channel channel) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [c, line] : lines_)
        if (c == channel)
            out.push_back(line);
    return out;
}

bool LogCapture::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : lines_)
        if (entry.second.find(text) != std::string::npos)
            return true;
    return false;
}

bool LogCapture::contains(Log::Channel channel, const std::string& text) const
{
    for (const auto& line : lines(channel))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}
