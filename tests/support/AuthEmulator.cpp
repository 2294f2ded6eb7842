#include "support/AuthEmulator.h"

#include "support/TempDir.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <thread>

using nlohmann::json;

extern char** environ;

namespace {

constexpr int kStartTimeoutSeconds = 150;
constexpr int kStopTimeoutSeconds = 10;

int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool process_ended(int pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

AuthEmulator::AuthEmulator() = default;

AuthEmulator::~AuthEmulator() { stop(); }

std::string AuthEmulator::firebase_executable()
{
    return std::string(LUMETTO_TEST_SOURCE_DIR) + "/../node_modules/.bin/firebase";
}

std::string AuthEmulator::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string AuthEmulator::base_url() const { return "http://" + host(); }

bool AuthEmulator::start(std::string* error)
{
    if (running())
        return true;
    const std::string executable = firebase_executable();
    if (::access(executable.c_str(), X_OK) != 0) {
        if (error)
            *error = "The Firebase emulator is not installed (" + executable + "); run npm ci at the repository root";
        return false;
    }
    dir_ = std::make_unique<TempDir>();
    port_ = free_port();
    const int hub_port = free_port();
    const int logging_port = free_port();
    const json config = {
        {"emulators",
         {{"auth", {{"host", "127.0.0.1"}, {"port", port_}}},
          {"hub", {{"host", "127.0.0.1"}, {"port", hub_port}}},
          {"logging", {{"host", "127.0.0.1"}, {"port", logging_port}}},
          {"ui", {{"enabled", false}}},
          {"singleProjectMode", true}}}};
    const std::string config_path = dir_->write("firebase.json", config.dump(2));
    const std::string log_path = dir_->file("emulator.log");
    const std::string working_dir = dir_->path();

    // The emulator writes its hub locator (named after the project) to the
    // temporary folder; a folder of its own lets several test programs run
    // their emulators side by side.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("TMPDIR=" + working_dir);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* const argv[] = {executable.c_str(), "emulators:start", "--only", "auth", "--project", kProject,
                                "--config", config_path.c_str(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error)
            *error = "Cannot start the Firebase emulator (fork failed)";
        return false;
    }
    if (pid == 0) {
        // Own process group, so stop() can end node and all it spawned.
        ::setpgid(0, 0);
        if (::chdir(working_dir.c_str()) != 0)
            ::_exit(126);
        const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log_fd >= 0) {
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            ::close(log_fd);
        }
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, STDIN_FILENO);
        ::execve(executable.c_str(), const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartTimeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const HttpResponse answer = HttpClient::get(base_url() + "/", 2000);
        if (answer.ok() && answer.body.find("\"ready\"") != std::string::npos)
            return true;
        if (process_ended(pid_)) {
            pid_ = 0;
            if (error)
                *error = "The Firebase emulator ended during start-up:\n" + read_file(log_path);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string log = read_file(log_path);
    stop();
    if (error)
        *error = "The Firebase emulator did not answer within " + std::to_string(kStartTimeoutSeconds) + " s:\n" + log;
    return false;
}

void AuthEmulator::stop()
{
    if (pid_ <= 0)
        return;
    const int pid = pid_;
    pid_ = 0;
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopTimeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_ended(pid)) {
            // Children that outlived the leader go too.
            ::kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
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
        if (entry.value("email", "") == email && entry.value("requestType", "") == request_type)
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
    if (!emulator().start(&error))
        FAIL() << error;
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
