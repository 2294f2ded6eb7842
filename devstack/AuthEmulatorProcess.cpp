#include "AuthEmulatorProcess.h"

#include "StackPorts.h"

#include <httplib.h>
#include <signal.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A stop waits for the export of the accounts, which takes a few seconds on a busy machine.
constexpr int kStopGraceMs = 20000;
constexpr int kLaunchAttempts = 4;
const char* const kExportMetadata = "firebase-export-metadata.json";

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string last_lines(const std::string& text, size_t count)
{
    size_t at = text.size();
    for (size_t lines = 0; at > 0 && lines <= count; --at)
        if (text[at - 1] == '\n')
            ++lines;
    return text.substr(at);
}

// A POST of JSON to the emulator; the parsed answer, or null. `admin` sends
// the emulator's administrator credential.
json post(int port, const std::string& path, const json& body, bool admin = false)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (admin)
        headers.emplace("Authorization", "Bearer owner");
    const auto answer = client.Post(path, headers, body.dump(), "application/json");
    if (!answer || answer->status != 200)
        return nullptr;
    const json parsed = json::parse(answer->body, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

std::string identity(const std::string& call) { return "/identitytoolkit.googleapis.com/v1/accounts:" + call + "?key=local-stack"; }

std::string project_call(const std::string& call)
{
    return "/identitytoolkit.googleapis.com/v1/projects/" + std::string(AuthEmulatorProcess::kProject) + "/accounts:" + call;
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string canonical(const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved.string();
}

} // namespace

AuthEmulatorProcess::AuthEmulatorProcess(std::string firebase_executable, std::string folder, int port)
    : firebase_executable_(std::move(firebase_executable)), folder_(std::move(folder)), port_(port)
{
}

AuthEmulatorProcess::~AuthEmulatorProcess() { stop(); }

bool AuthEmulatorProcess::start(std::string* error)
{
    if (::access(firebase_executable_.c_str(), X_OK) != 0) {
        if (error)
            *error = "the Firebase emulator is not installed (" + firebase_executable_ +
                     "); run npm ci at the repository root";
        return false;
    }
    std::error_code ec;
    for (const char* sub : {"", "/tmp", "/home", "/config"})
        fs::create_directories(folder_ + sub, ec);
    if (port_ == 0) {
        port_may_move_ = true;
        port_ = StackPorts::free_port();
    }
    recover_data();
    launches_ = 0;
    return launch(error);
}

bool AuthEmulatorProcess::has_data() const { return !data_dir_.empty() && exists(data_dir_ + "/" + kExportMetadata); }

// The emulator exports into a folder beside the data folder (it writes a
// fresh folder, removes the old one and moves the new one in its place). An
// export is taken over only from an emulator that had finished its start, and
// with it its import: one stopped earlier would export a part of the accounts.
void AuthEmulatorProcess::recover_data() const
{
    if (data_dir_.empty())
        return;
    const std::string staging = data_dir_ + ".new";
    const std::string previous = data_dir_ + ".old";
    std::error_code ec;
    std::vector<fs::path> partial;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec))
        if (entry.path().filename().string().rfind("firebase-export-", 0) == 0)
            partial.push_back(entry.path());
    std::sort(partial.begin(), partial.end());
    if (!exists(staging + "/" + kExportMetadata) && !partial.empty() &&
        exists((partial.back() / kExportMetadata).string())) {
        fs::remove_all(staging, ec);
        fs::rename(partial.back(), staging, ec);
    }
    for (const fs::path& leftover : partial)
        fs::remove_all(leftover, ec);

    if (exists(staging + "/" + kExportMetadata) && exists(ready_marker())) {
        fs::remove_all(previous, ec);
        fs::rename(data_dir_, previous, ec);
        fs::rename(staging, data_dir_, ec);
    }
    fs::remove_all(staging, ec);
    fs::remove_all(previous, ec);
    fs::remove(ready_marker(), ec);
}

bool AuthEmulatorProcess::launch(std::string* error)
{
    ++launches_;
    // The hub and the logging service are the emulator's own; free ports keep
    // them out of other programs' way.
    const json config = {{"emulators",
                          {{"auth", {{"host", "127.0.0.1"}, {"port", port_}}},
                           {"hub", {{"host", "127.0.0.1"}, {"port", StackPorts::free_port()}}},
                           {"logging", {{"host", "127.0.0.1"}, {"port", StackPorts::free_port()}}},
                           {"ui", {{"enabled", false}}},
                           {"singleProjectMode", true}}}};
    std::ofstream(folder_ + "/firebase.json", std::ios::trunc) << config.dump(2);
    std::ofstream(log_path(), std::ios::trunc).close();
    std::ofstream(debug_log_path(), std::ios::trunc).close();

    ChildProcess::Options options;
    options.args = {firebase_executable_, "emulators:start", "--only", "auth", "--project", kProject, "--config",
                    folder_ + "/firebase.json"};
    if (!data_dir_.empty()) {
        if (has_data())
            options.args.insert(options.args.end(), {"--import", data_dir_});
        options.args.insert(options.args.end(), {"--export-on-exit", data_dir_ + ".new"});
    }
    options.environment = ChildProcess::environment_with({"TMPDIR=" + folder_ + "/tmp", "HOME=" + folder_ + "/home",
                                                          "XDG_CONFIG_HOME=" + folder_ + "/config",
                                                          "NO_UPDATE_NOTIFIER=1", "CI=1"});
    options.working_dir = folder_;
    options.log_path = log_path();
    options.own_session = true;
    options.null_stdin = true;
    return process_.start(options, error);
}

int AuthEmulatorProcess::lost_port(const std::string& log, const std::string& debug_log)
{
    // Found taken when the CLI checks its ports:
    // "Port 45397 is not open on 127.0.0.1, could not start Logging Emulator."
    static const std::regex checked(R"(Port (\d{1,5}) is not open on)");
    // Taken after that check, before the service listens on it: the logging
    // service then fails after "All emulators ready!" and only the CLI's own
    // log names the port:
    // "Error: listen EADDRINUSE: address already in use 127.0.0.1:45397"
    static const std::regex listening(R"(EADDRINUSE: address already in use \S*?:(\d{1,5}))");
    std::smatch match;
    if (std::regex_search(log, match, checked) || std::regex_search(debug_log, match, listening))
        return std::stoi(match[1].str());
    return 0;
}

bool AuthEmulatorProcess::may_launch_again()
{
    if (launches_ >= kLaunchAttempts)
        return false;
    // A free port picked for the hub or the logging service (each launch
    // picks them anew), or for the emulator itself when it may move, can be
    // taken by someone else before the emulator binds it.
    int lost = lost_port(read_all(log_path()), read_all(debug_log_path()));
    // Its own port taken between the CLI's check and its listen: with
    // accounts to import the CLI asks the other program for them and ends
    // on its answer, and its debug log, which names the port, is gone by
    // then. An emulator that ended while its port is still held lost it.
    if (lost == 0 && process_.ended() && !StackPorts::is_free(port_))
        lost = port_;
    if (lost == 0)
        return false;
    if (lost != port_)
        return true;
    if (!port_may_move_)
        return false;
    port_ = StackPorts::free_port();
    return port_ > 0;
}

bool AuthEmulatorProcess::answers() const
{
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    const auto answer = client.Get("/");
    return answer && answer->status == 200 && answer->body.find("\"ready\"") != std::string::npos;
}

bool AuthEmulatorProcess::failed_meanwhile() const
{
    return lost_port(read_all(log_path()), read_all(debug_log_path())) != 0 ||
           read_all(log_path()).find("An unexpected error has occurred") != std::string::npos;
}

bool AuthEmulatorProcess::wait_ready(const std::atomic<bool>& cancel, int timeout_s, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!cancel.load()) {
        // It answers before it has imported the accounts; it says it is
        // ready after that, by which time a failure of its start is logged.
        const bool said_ready = read_all(log_path()).find("All emulators ready") != std::string::npos;
        const bool failed = process_.ended() || (said_ready && failed_meanwhile());
        if (said_ready && !failed && answers()) {
            std::ofstream(ready_marker(), std::ios::trunc) << pid() << "\n";
            return true;
        }
        if (failed) {
            if (may_launch_again()) {
                process_.stop(kStopGraceMs);
                if (launch(error))
                    continue;
                return false;
            }
            if (error)
                *error = "the Firebase Auth emulator ended during start-up; the end of its log (" + log_path() +
                         "):\n" + last_lines(read_all(log_path()), 15);
            process_.stop(kStopGraceMs);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error)
                *error = "the Firebase Auth emulator did not answer within " + std::to_string(timeout_s) +
                         " s; see " + log_path();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (error)
        *error = "interrupted";
    return false;
}

void AuthEmulatorProcess::stop()
{
    if (!process_.started())
        return;
    process_.stop(kStopGraceMs);
    recover_data();
}

void AuthEmulatorProcess::wait_for_leftover(int pid, const std::string& folder, int timeout_ms)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return;
    // Only a process whose working folder is the emulator's is ours: the
    // number may since belong to another program.
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec || cwd.string() != canonical(folder))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::kill(pid, 0) == 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

std::optional<std::string> AuthEmulatorProcess::account_of(const std::string& email) const
{
    const json found = post(port_, project_call("lookup"), {{"email", json::array({email})}}, true);
    if (!found.is_object() || !found.contains("users") || !found["users"].is_array() || found["users"].empty())
        return std::nullopt;
    const json& user = found["users"][0];
    if (!user.is_object() || !user.contains("localId") || !user["localId"].is_string())
        return std::nullopt;
    return user["localId"].get<std::string>();
}

bool AuthEmulatorProcess::set_password(const std::string& uid, const std::string& password) const
{
    const json updated = post(port_, project_call("update"), {{"localId", uid}, {"password", password}}, true);
    return updated.is_object() && updated.value("localId", "") == uid;
}

std::optional<std::string> AuthEmulatorProcess::create_verified_account(const std::string& email,
                                                                        const std::string& password,
                                                                        std::string* error) const
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what;
        return std::nullopt;
    };
    const json signed_up =
        post(port_, identity("signUp"), {{"email", email}, {"password", password}, {"returnSecureToken", true}});
    if (!signed_up.is_object() || !signed_up.contains("idToken") || !signed_up.contains("localId"))
        return fail("the emulator refused to create the demo account");
    const json sent = post(port_, identity("sendOobCode"), {{"requestType", "VERIFY_EMAIL"}, {"idToken", signed_up["idToken"]}});
    if (!sent.is_object())
        return fail("the emulator did not send the verification mail");

    std::string code;
    for (const Mail& mail : outbox())
        if (mail.email == email && mail.request_type == "VERIFY_EMAIL")
            code = mail.code;
    if (code.empty())
        return fail("the emulator holds no verification code for " + email);
    const json applied = post(port_, identity("update"), {{"oobCode", code}});
    if (!applied.is_object() || !applied.value("emailVerified", false))
        return fail("the emulator did not accept the verification code");
    return signed_up["localId"].get<std::string>();
}

std::vector<AuthEmulatorProcess::Mail> AuthEmulatorProcess::outbox() const
{
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    const auto listed = client.Get("/emulator/v1/projects/" + std::string(kProject) + "/oobCodes");
    const json codes = listed && listed->status == 200 ? json::parse(listed->body, nullptr, false) : json();
    std::vector<Mail> mails;
    if (!codes.is_object() || !codes.contains("oobCodes") || !codes["oobCodes"].is_array())
        return mails;
    for (const json& entry : codes["oobCodes"]) {
        if (!entry.is_object())
            continue;
        Mail mail{entry.value("email", ""), entry.value("requestType", ""), entry.value("oobCode", ""),
                  entry.value("oobLink", "")};
        if (!mail.code.empty())
            mails.push_back(std::move(mail));
    }
    return mails;
}
