#include "support/AuthEmulator.h"

#include "support/TempDir.h"

#include "AuthEmulatorProcess.h"
#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "StackPorts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutSeconds = 150;
constexpr int kStopTimeoutSeconds = 10;
constexpr int kSharedIdleSeconds = 120;

// Below the range the kernel gives outgoing connections, so that no
// connection takes the port before the emulator binds it.
int free_port() { return StackPorts::free_port(); }

bool process_ended(int pid)
{
    int status = 0;
    const int result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid)
        return true;
    // Not our child (a shared emulator started by another program): ask the kernel.
    return result < 0 && ::kill(pid, 0) != 0;
}

bool answers_ready(int port)
{
    const HttpResponse answer = HttpClient::get("http://127.0.0.1:" + std::to_string(port) + "/", 2000);
    return answer.ok() && answer.body.find("\"ready\"") != std::string::npos;
}

std::string firebase_json(int port)
{
    const json config = {
        {"emulators",
         {{"auth", {{"host", "127.0.0.1"}, {"port", port}}},
          {"hub", {{"host", "127.0.0.1"}, {"port", free_port()}}},
          {"logging", {{"host", "127.0.0.1"}, {"port", free_port()}}},
          {"ui", {{"enabled", false}}},
          {"singleProjectMode", true}}}};
    return config.dump(2);
}

// Everything execve needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct Launch {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string working_dir;
    std::string log_path;
};

// Starts the command as the leader of a new session (so its process group
// can be ended as a whole); returns its pid, or -1.
int launch(const Launch& what)
{
    std::vector<char*> argv;
    for (const std::string& arg : what.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : what.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setsid();
    if (::chdir(what.working_dir.c_str()) != 0)
        ::_exit(126);
    const int log_fd = ::open(what.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd >= 0) {
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        ::dup2(null_fd, STDIN_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// The emulator writes its hub locator (named after the project) to the
// temporary folder; a folder of its own lets several emulators run side by side.
Launch emulator_launch(const std::string& working_dir, const std::string& config_path)
{
    Launch what;
    what.args = {AuthEmulator::firebase_executable(), "emulators:start", "--only", "auth", "--project",
                 AuthEmulator::kProject, "--config", config_path};
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
            what.environment.emplace_back(*entry);
    }
    what.environment.push_back("TMPDIR=" + working_dir);
    what.working_dir = working_dir;
    what.log_path = working_dir + "/emulator.log";
    return what;
}

void end_group(int pid)
{
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopTimeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_ended(pid))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
}

// Ends the shared emulator's process group once no program holding a lease
// is alive and the last one left more than the idle time ago.
const char* const kWatchdogScript = R"sh(
dir=$1; group=$2; idle=$3
while kill -0 "-$group" 2>/dev/null; do
  sleep 3
  exec 9>>"$dir/lock"
  flock 9
  busy=0
  for lease in "$dir"/leases/*; do
    [ -e "$lease" ] || continue
    if kill -0 "${lease##*/}" 2>/dev/null; then busy=1; else rm -f "$lease"; fi
  done
  if [ "$busy" = 1 ]; then
    touch "$dir/stamp"
  else
    last=$(stat -c %Y "$dir/stamp" 2>/dev/null || echo 0)
    if [ $(( $(date +%s) - last )) -ge "$idle" ]; then
      rm -f "$dir/state.json"
      kill -TERM "-$group" 2>/dev/null
      sleep 5
      kill -KILL "-$group" 2>/dev/null
      exit 0
    fi
  fi
  exec 9>&-
done
exec 9>>"$dir/lock"
flock 9
grep -q "\"pid\": *$group[,}]" "$dir/state.json" 2>/dev/null && rm -f "$dir/state.json"
exit 0
)sh";

std::string shared_dir() { return std::string(LUMETTO_BINARY_DIR) + "/auth-emulator"; }

class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

void touch(const std::string& path)
{
    std::ofstream(path, std::ios::app).close();
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
}

} // namespace

AuthEmulator::AuthEmulator() = default;

AuthEmulator::~AuthEmulator() { stop(); }

std::string AuthEmulator::firebase_executable()
{
    return fs::weakly_canonical(fs::path(LUMETTO_TEST_SOURCE_DIR) / ".." / "node_modules" / ".bin" / "firebase").string();
}

std::string AuthEmulator::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string AuthEmulator::base_url() const { return "http://" + host(); }

std::string AuthEmulator::unique_email(const std::string& name)
{
    static std::atomic<int> counter{0};
    return name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "@example.com";
}

bool AuthEmulator::wait_until_ready(int pid, const std::string& log_path, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartTimeoutSeconds);
    const std::string debug_log = fs::path(log_path).parent_path().string() + "/firebase-debug.log";
    while (std::chrono::steady_clock::now() < deadline) {
        // The CLI says it is ready once every service has started; a port
        // taken after its check has ended a service by then, which the logs tell.
        const std::string log = read_file(log_path);
        const bool said_ready = log.find("All emulators ready") != std::string::npos;
        const bool failed = process_ended(pid) || (said_ready && (AuthEmulatorProcess::lost_port(log, read_file(debug_log)) != 0 ||
                                                                  log.find("An unexpected error has occurred") != std::string::npos));
        if (failed) {
            end_group(pid);
            if (error)
                *error = "The Firebase emulator ended during start-up:\n" + log;
            return false;
        }
        if (said_ready && answers_ready(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    end_group(pid);
    if (error)
        *error = "The Firebase emulator did not answer within " + std::to_string(kStartTimeoutSeconds) + " s:\n" +
                 read_file(log_path);
    return false;
}

bool AuthEmulator::start(std::string* error)
{
    if (running())
        return true;
    if (::access(firebase_executable().c_str(), X_OK) != 0) {
        if (error)
            *error = "The Firebase emulator is not installed (" + firebase_executable() +
                     "); run npm ci at the repository root";
        return false;
    }
    dir_ = std::make_unique<TempDir>();
    const int pid = launch_until_ready(dir_->path(), dir_->path() + "/firebase.json", error);
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

int AuthEmulator::launch_until_ready(const std::string& dir, const std::string& config_path, std::string* error)
{
    // The ports are picked free and bound by the emulator a moment later;
    // another program may take one in between, which only a new pick mends.
    constexpr int kAttempts = 4;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        port_ = free_port();
        std::ofstream(config_path, std::ios::trunc) << firebase_json(port_);
        const Launch what = emulator_launch(dir, config_path);
        const std::string debug_log = what.working_dir + "/firebase-debug.log";
        std::ofstream(debug_log, std::ios::trunc).close();
        const int pid = launch(what);
        if (pid < 0) {
            port_ = 0;
            if (error)
                *error = "Cannot start the Firebase emulator (fork failed)";
            return -1;
        }
        std::string why;
        if (wait_until_ready(pid, what.log_path, &why))
            return pid;
        port_ = 0;
        if (error)
            *error = why;
        // A port taken after the CLI checked it ends the emulator after it
        // said it was ready; only its own log names the port.
        if (AuthEmulatorProcess::lost_port(read_file(what.log_path), read_file(debug_log)) == 0)
            return -1;
    }
    return -1;
}

bool AuthEmulator::attach_shared(std::string* error)
{
    if (running())
        return true;
    const std::string external = trim_copy(Env::value("LUMETTO_AUTH_EMULATOR_HOST"));
    if (!external.empty()) {
        const auto colon = external.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(external.c_str() + colon + 1);
        if (port_ > 0 && answers_ready(port_)) {
            shared_ = true;
            return true;
        }
        port_ = 0;
        if (error)
            *error = "LUMETTO_AUTH_EMULATOR_HOST=" + external + " does not answer as a Firebase Auth emulator";
        return false;
    }
    if (::access(firebase_executable().c_str(), X_OK) != 0) {
        if (error)
            *error = "The Firebase emulator is not installed (" + firebase_executable() +
                     "); run npm ci at the repository root";
        return false;
    }

    const std::string dir = shared_dir();
    std::error_code ec;
    fs::create_directories(dir + "/leases", ec);
    FileLock lock(dir + "/lock");
    if (!lock.held()) {
        if (error)
            *error = "Cannot lock " + dir + "/lock";
        return false;
    }

    const json state = json::parse(read_file(dir + "/state.json"), nullptr, false);
    if (state.is_object() && state.value("port", 0) > 0 && answers_ready(state.value("port", 0))) {
        port_ = state.value("port", 0);
    } else {
        if (state.is_object() && state.value("pid", 0) > 0)
            ::kill(-state.value("pid", 0), SIGKILL); // a leftover that stopped answering
        const int pid = launch_until_ready(dir, dir + "/firebase.json", error);
        if (pid < 0)
            return false;
        std::ofstream(dir + "/state.json", std::ios::trunc) << json{{"pid", pid}, {"port", port_}}.dump();
        Launch watchdog;
        watchdog.args = {"/bin/sh", "-c", kWatchdogScript, "lumetto-auth-emulator-watchdog", dir,
                         std::to_string(pid), Env::value("LUMETTO_AUTH_EMULATOR_IDLE_SECONDS", std::to_string(kSharedIdleSeconds))};
        for (char** entry = environ; *entry; ++entry)
            watchdog.environment.emplace_back(*entry);
        watchdog.working_dir = dir;
        watchdog.log_path = dir + "/watchdog.log";
        launch(watchdog);
    }
    std::ofstream(dir + "/leases/" + std::to_string(::getpid()), std::ios::trunc).close();
    touch(dir + "/stamp");
    shared_ = true;
    return true;
}

void AuthEmulator::stop()
{
    if (shared_) {
        shared_ = false;
        port_ = 0;
        if (!Env::has_value("LUMETTO_AUTH_EMULATOR_HOST")) {
            const std::string dir = shared_dir();
            FileLock lock(dir + "/lock");
            std::error_code ec;
            fs::remove(dir + "/leases/" + std::to_string(::getpid()), ec);
            touch(dir + "/stamp");
        }
        return;
    }
    if (pid_ <= 0)
        return;
    const int pid = pid_;
    pid_ = 0;
    port_ = 0;
    end_group(pid);
}

json AuthEmulator::oob_codes() const
{
    const HttpResponse answer =
        HttpClient::get(base_url() + "/emulator/v1/projects/" + std::string(kProject) + "/oobCodes", 10000);
    const json parsed = json::parse(answer.body, nullptr, false);
    if (!answer.ok() || !parsed.is_object() || !parsed.contains("oobCodes") || !parsed["oobCodes"].is_array())
        return json::array();
    return parsed["oobCodes"];
}

std::string AuthEmulator::oob_code(const std::string& email, const std::string& request_type) const
{
    std::string code;
    for (const json& entry : oob_codes()) {
        if (entry.is_object() && entry.value("email", "") == email && entry.value("requestType", "") == request_type)
            code = entry.value("oobCode", "");
    }
    return code;
}

bool AuthEmulator::apply_oob_code(const std::string& code) const
{
    const HttpResponse answer = HttpClient::post_json(
        base_url() + "/identitytoolkit.googleapis.com/v1/accounts:update?key=emulator", json{{"oobCode", code}}.dump(),
        10000);
    return answer.ok();
}

json AuthEmulator::create_account(const std::string& email, const std::string& password, bool verified) const
{
    const std::string identity = base_url() + "/identitytoolkit.googleapis.com/v1/accounts:";
    const HttpResponse signed_up = HttpClient::post_json(
        identity + "signUp?key=emulator",
        json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump(), 10000);
    json answer = json::parse(signed_up.body, nullptr, false);
    if (!signed_up.ok() || !answer.is_object() || !answer.contains("idToken"))
        return json::object();
    if (verified) {
        const HttpResponse sent = HttpClient::post_json(
            identity + "sendOobCode?key=emulator",
            json{{"requestType", "VERIFY_EMAIL"}, {"idToken", answer["idToken"]}}.dump(), 10000);
        const std::string code = sent.ok() ? oob_code(email, "VERIFY_EMAIL") : std::string();
        if (code.empty() || !apply_oob_code(code))
            return json::object();
    }
    return answer;
}

bool AuthEmulator::clear_accounts() const
{
    HttpRequest request;
    request.method = "DELETE";
    request.url = base_url() + "/emulator/v1/projects/" + std::string(kProject) + "/accounts";
    request.timeout_ms = 10000;
    return HttpClient::send(request).ok();
}

void AuthEmulatorEnvironment::SetUp()
{
    std::string error;
    const bool up = sharing_ == Sharing::Shared ? emulator().attach_shared(&error) : emulator().start(&error);
    if (!up) {
        // A failure here would let GoogleTest skip every test, and a skipped
        // test does not fail the run: end the program instead.
        std::fprintf(stderr, "The Firebase Auth emulator could not be started: %s\n", error.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    Env::set("FIREBASE_AUTH_EMULATOR_HOST", emulator().host());
}

void AuthEmulatorEnvironment::TearDown()
{
    emulator().stop();
    Env::unset("FIREBASE_AUTH_EMULATOR_HOST");
}

AuthEmulator& AuthEmulatorEnvironment::emulator()
{
    static AuthEmulator instance;
    return instance;
}
