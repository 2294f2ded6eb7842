#pragma once

#include <string>

// The run log: a plain UTF-8 file that is only ever appended to, one message
// per line. When the file cannot be written the message goes to standard error.
class RunLog {
public:
    static void set_path(const std::string& path);
    static std::string path();
    static void write(const std::string& message);

    // The current path as a C string that stays valid for the rest of the
    // process. Reading it takes no lock and allocates nothing, so the
    // fatal-signal handler may use it while another thread holds the log.
    static const char* path_for_signal_handler();
};
