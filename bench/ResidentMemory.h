#pragma once

#include <fstream>
#include <string>

// The process's resident memory now (VmRSS), in KiB; -1 when unreadable.
inline long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}
