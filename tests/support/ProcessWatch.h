#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// Waiting on programs a test started as child processes.

// Polls `condition` until it holds (true) or `timeout_ms` pass (false).
inline bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// True while `pid` runs; a child that has ended but not been reaped (a
// zombie) counts as ended.
inline bool process_alive(int pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const size_t close = fields.rfind(')');
    return close == std::string::npos || fields.substr(close + 2, 1) != "Z";
}
