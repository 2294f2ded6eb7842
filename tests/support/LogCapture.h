#pragma once

#include "Core/Log.h"

#include <mutex>
#include <string>
#include <vector>

// Collects every line of the three channels while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines(Log::Channel channel) const;
    std::vector<std::string> stdout_lines() const { return lines(Log::Channel::Stdout); }
    std::vector<std::string> diagnostic_lines() const { return lines(Log::Channel::Diagnostic); }
    std::vector<std::string> run_log_lines() const { return lines(Log::Channel::RunLog); }
    // True when any line of any channel contains `text`.
    bool contains(const std::string& text) const;
    bool contains(Log::Channel channel, const std::string& text) const;
    void clear();

private:
    int handle_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Log::Channel, std::string>> lines_;
};
