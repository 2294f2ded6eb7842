#pragma once

#include <functional>
#include <string>

// The three diagnostic channels. Every call writes one whole line, safe
// against writers on other threads:
//  - `print`: plain lines on standard output (events and failures of the
//    service facades and the pipeline);
//  - `info`/`warning`/`error`/`debug`: the diagnostic log on standard error,
//    at level INFO, the level name on each line ("INFO: message"); debug
//    lines are not shown;
//  - `run_log`: the run log file (see RunLog).
// Observers see every line of every channel; tests use them to check what was
// said and that no secret was.
class Log {
public:
    enum class Channel { Stdout, Diagnostic, RunLog };
    using Observer = std::function<void(Channel, const std::string& line)>;

    static void print(const std::string& line);
    static void debug(const std::string& message);
    static void info(const std::string& message);
    static void warning(const std::string& message);
    static void error(const std::string& message);

    // Returns a handle for remove_observer.
    static int add_observer(Observer observer);
    static void remove_observer(int handle);

    // Used by RunLog: tells the observers about a run-log line.
    static void notify(Channel channel, const std::string& line);
    // Writes a whole line to standard error, bypassing the level prefix.
    static void raw_stderr(const std::string& line);
};
