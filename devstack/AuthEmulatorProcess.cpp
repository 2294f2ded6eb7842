#include "AuthEmulatorProcess.h"

#include "StackPorts.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kStopGraceMs = 10000;
constexpr int kLaunchAttempts = 3;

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

// A POST of JSON to the emulator; the parsed answer, or null.
json post(int port, const std::string& path, const json& body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    const auto answer = client.Post(path, body.dump(), "application/json");
    if (!answer || answer->status != 200)
        return nullptr;
    const json parsed = json::parse(answer->body, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

std::string identity(const std::string& call) { return "/identitytoolkit.googleapis.com/v1/accounts:" + call + "?key=local-stack"; }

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
    launches_ = 0;
    return launch(error);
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

    ChildProcess::Options options;
    options.args = {firebase_executable_, "emulators:start", "--only", "auth", "--project", kProject, "--config",
                    folder_ + "/firebase.json"};
    options.environment = ChildProcess::environment_with({"TMPDIR=" + folder_ + "/tmp", "HOME=" + folder_ + "/home",
                                                          "XDG_CONFIG_HOME=" + folder_ + "/config",
                                                          "NO_UPDATE_NOTIFIER=1", "CI=1"});
    options.working_dir = folder_;
    options.log_path = log_path();
    options.own_session = true;
    options.null_stdin = true;
    return process_.start(options, error);
}

int AuthEmulatorProcess::lost_port(const std::string& log)
{
    // "Port 45397 is not open on 127.0.0.1, could not start Logging Emulator."
    static const std::regex taken(R"(Port (\d{1,5}) is not open on)");
    std::smatch match;
    return std::regex_search(log, match, taken) ? std::stoi(match[1].str()) : 0;
}

bool AuthEmulatorProcess::may_launch_again(const std::string& log)
{
    if (launches_ >= kLaunchAttempts)
        return false;
    // A free port picked for the hub or the logging service (each launch
    // picks them anew), or for the emulator itself when it may move, can be
    // taken by someone else before the emulator binds it.
    const int lost = lost_port(log);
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

bool AuthEmulatorProcess::wait_ready(const std::atomic<bool>& cancel, int timeout_s, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!cancel.load()) {
        if (answers())
            return true;
        if (process_.ended()) {
            if (may_launch_again(read_all(log_path()))) {
                process_.stop(kStopGraceMs);
                if (launch(error))
                    continue;
                return false;
            }
            if (error)
                *error = "the Firebase Auth emulator ended during start-up; the end of its log (" + log_path() +
                         "):\n" + last_lines(read_all(log_path()), 15);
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

void AuthEmulatorProcess::stop() { process_.stop(kStopGraceMs); }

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
