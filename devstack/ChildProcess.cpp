#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

namespace {

int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

} // namespace

ChildProcess::~ChildProcess()
{
    if (started() && !stopped_ && (!ended() || own_session_))
        stop(5000);
    close_output();
}

void ChildProcess::close_output()
{
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::pair<int, int> ChildProcess::take_output_fds()
{
    const std::pair<int, int> fds{stdout_fd_, stderr_fd_};
    stdout_fd_ = stderr_fd_ = -1;
    return fds;
}

std::vector<std::string> ChildProcess::environment_with(const std::vector<std::string>& overrides,
                                                        const std::vector<std::string>& removed)
{
    std::set<std::string> replaced(removed.begin(), removed.end());
    for (const std::string& entry : overrides)
        replaced.insert(name_of(entry));
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry)
        if (!replaced.count(name_of(*entry)))
            out.emplace_back(*entry);
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

bool ChildProcess::start(const Options& options, std::string* error)
{
    if (options.args.empty()) {
        if (error)
            *error = "no program to start";
        return false;
    }
    // Everything the child needs is prepared before fork, so that the child
    // only makes async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (options.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0)
                ::close(fd);
        if (error)
            *error = std::string("cannot make the pipes for ") + options.args[0] + ": " + std::strerror(errno);
        return false;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error)
            *error = std::string("cannot start ") + options.args[0] + ": " + std::strerror(errno);
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(125); // the parent died before the request took hold
        if (options.own_session)
            ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0)
            ::_exit(126);
        if (!options.log_path.empty()) {
            const int log_fd = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log_fd >= 0) {
                ::dup2(log_fd, STDOUT_FILENO);
                ::dup2(log_fd, STDERR_FILENO);
                ::close(log_fd);
            }
        }
        if (options.capture_output) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
        }
        if (options.null_stdin) {
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd >= 0) {
                ::dup2(null_fd, STDIN_FILENO);
                ::close(null_fd);
            }
        }
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    close_output();
    if (options.capture_output) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        stdout_fd_ = out_pipe[0];
        stderr_fd_ = err_pipe[0];
    }
    pid_ = pid;
    own_session_ = options.own_session;
    stopped_ = false;
    status_.reset();
    return true;
}

bool ChildProcess::ended()
{
    if (!started())
        return true;
    if (status_)
        return true;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        status_ = status_code(status);
        return true;
    }
    if (result < 0 && errno == ECHILD) {
        status_ = 1;
        return true;
    }
    return false;
}

bool ChildProcess::wait(int timeout_ms, const std::atomic<bool>* cancel)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended()) {
        if (cancel && cancel->load())
            return false;
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void ChildProcess::signal(int signal_number) const
{
    if (!started())
        return;
    if (own_session_)
        ::kill(-pid_, signal_number);
    else if (!status_)
        ::kill(pid_, signal_number);
}

void ChildProcess::stop(int grace_ms)
{
    if (!started() || stopped_)
        return;
    stopped_ = true;
    if (!own_session_) {
        if (!ended())
            ::kill(pid_, SIGTERM);
        if (!wait(grace_ms)) {
            ::kill(pid_, SIGKILL);
            wait(2000);
        }
        return;
    }
    // The group holds what the child started; it can outlive the child.
    auto group_gone = [this] { return ended() && ::kill(-pid_, 0) != 0; };
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!group_gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!group_gone()) {
        ::kill(-pid_, SIGKILL);
        wait(2000);
    }
}
