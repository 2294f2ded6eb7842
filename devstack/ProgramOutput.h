#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The application's output while it runs on the local stack. Every line it
// writes to its standard output and standard error goes to a log file (the
// previous run's log is kept beside it); the terminal is shown the warnings
// and errors of its diagnostic log, or, verbose, every line. A warning that
// repeats within a minute is shown once.
class ProgramOutput {
public:
    using Show = std::function<void(const std::string& line)>;

    ProgramOutput(std::string log_path, bool verbose, Show show);
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // Opens the log, keeping an earlier one as <name>.previous.log.
    bool open(std::string* error);
    // Reads the two pipes (taking them over) on a thread of its own.
    void follow(int stdout_fd, int stderr_fd);
    // Once the program has ended: reads what is left, waiting at most
    // `wait_ms` for the pipes to close (a program it started may hold them).
    void finish(int wait_ms);

    // A diagnostic-log line of level WARNING or above.
    static bool is_warning(const std::string& line);
    // The terminal's form of a line of the program.
    static std::string for_terminal(const std::string& line) { return "lumetto: " + line; }
    std::string log_path() const { return log_path_; }

private:
    void read_loop(int stdout_fd, int stderr_fd);
    void take_line(const std::string& line, bool from_stderr);
    bool shown_recently(const std::string& line);

    const std::string log_path_;
    const bool verbose_;
    const Show show_;
    int log_fd_ = -1;
    std::thread reader_;
    std::atomic<long long> finish_by_ms_{0}; // 0 while the program runs
    std::map<std::string, std::chrono::steady_clock::time_point> shown_;
};
