#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A program started by the local stack: the Auth emulator, a build command,
// the application. The child is told to end (SIGTERM) when the thread that
// started it dies, so a killed stack leaves nothing behind; one started in a
// session of its own is ended together with everything it started.
// Start it from the thread that lives as long as the child should.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> args;        // args[0] is looked up in PATH when it has no '/'
        std::vector<std::string> environment; // "NAME=value", the whole environment
        std::string working_dir;              // empty: the current folder
        std::string log_path;                 // empty: standard output and error stay the caller's
        bool capture_output = false;          // standard output and error to pipes (stdout_fd, stderr_fd)
        bool own_session = false;             // a session and process group of its own
        bool null_stdin = false;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const Options& options, std::string* error);
    int pid() const { return pid_; }
    // The reading ends of the captured output; -1 without capture. They stay
    // open until the object goes, or until take_output_fds hands them over.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    // The reading ends, which the caller then closes.
    std::pair<int, int> take_output_fds();
    bool started() const { return pid_ > 0; }

    // True once the child has ended; its status is then known.
    bool ended();
    // The exit code, or 128 + the signal that ended it.
    std::optional<int> exit_status() const { return status_; }
    // Waits until the child ends, `timeout_ms` pass (-1: no limit) or
    // `cancel` becomes true; true when it ended.
    bool wait(int timeout_ms, const std::atomic<bool>* cancel = nullptr);

    // Sends `signal_number` to the child (its whole group when it has a
    // session of its own).
    void signal(int signal_number) const;
    // SIGTERM, then SIGKILL after `grace_ms`; waits for the end.
    void stop(int grace_ms);

    // The current process environment, with `overrides` ("NAME=value")
    // replacing variables of the same name and `removed` names left out.
    static std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                                     const std::vector<std::string>& removed = {});

private:
    void close_output();

    int pid_ = 0;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool own_session_ = false;
    bool stopped_ = false;
    std::optional<int> status_;
};
