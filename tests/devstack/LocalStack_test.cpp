// The local stack runner as a user or a test starts it: the program
// lumetto_localstack, on free ports, with a state folder of its own.
#include "Authcation/RealtimeDatabase.h"
#include "Authcation/ServiceAccountCredentials.h"
#include "AuthEmulatorProcess.h"
#include "ChildProcess.h"
#include "Core/HttpClient.h"
#include "StackPorts.h"
#include "support/ProcessWatch.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The emulator's start takes 5-40 s on a busy machine.
constexpr int kReadyTimeoutMs = 240000;
constexpr int kExitTimeoutMs = 30000;

std::string runner_path() { return std::string(LUMETTO_BINARY_DIR) + "/devstack/lumetto_localstack"; }

json read_json(const std::string& path)
{
    const json parsed = json::parse(read_file(path), nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

std::map<std::string, std::string> read_environment(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return out;
}

// A port held by someone else for as long as the object lives.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class LocalStackTest : public ::testing::Test {
protected:
    // Starts the runner on free ports with `arguments` appended.
    void start_runner(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        runner_ = std::make_unique<ChildProcess>();
        ChildProcess::Options options;
        options.args = {runner_path(), "--state-dir", state_dir(), "--port-base", "0"};
        options.args.insert(options.args.end(), arguments.begin(), arguments.end());
        options.environment = ChildProcess::environment_with(environment);
        options.log_path = log_path();
        options.null_stdin = true;
        std::string error;
        ASSERT_TRUE(runner_->start(options, &error)) << error;
    }

    // The runner's status once it has ended, or -1.
    int runner_status(int timeout_ms)
    {
        if (!runner_->wait(timeout_ms))
            return -1;
        return runner_->exit_status().value_or(-1);
    }

    json state() const { return read_json(state_dir() + "/stack.json"); }

    // Everything a running stack holds, to check that it is gone afterwards.
    struct Footprint {
        int emulator_pid = 0;
        std::vector<int> ports;
    };
    Footprint footprint() const
    {
        Footprint print;
        const json current = state();
        print.emulator_pid = current.value("emulator_pid", 0);
        for (const StackPorts::Service& service : StackPorts::services())
            if (service.bound_by_stack)
                print.ports.push_back(current["ports"].value(service.name, 0));
        return print;
    }
    static void expect_gone(const Footprint& print)
    {
        EXPECT_GT(print.emulator_pid, 0);
        EXPECT_TRUE(eventually([&] { return !process_alive(print.emulator_pid); }, 5000)) << "the emulator is left";
        for (const int port : print.ports)
            EXPECT_TRUE(StackPorts::is_free(port)) << "port " << port << " is still bound";
    }

    std::string state_dir() const { return dir_.path() + "/state"; }
    std::string log_path() const { return dir_.path() + "/runner.log"; }
    std::string log() const { return read_file(log_path()); }

    TempDir dir_;
    std::unique_ptr<ChildProcess> runner_;
};

// ---- what the application finds -------------------------------------------

// Signs in at the emulator; the answer.
json sign_in(const std::string& emulator_host, const std::string& email, const std::string& password)
{
    const HttpResponse answer = HttpClient::post_json(
        "http://" + emulator_host + "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=any",
        json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump(), 10000);
    return json::parse(answer.body, nullptr, false);
}

bool email_verified(const std::string& emulator_host, const std::string& id_token)
{
    const HttpResponse answer = HttpClient::post_json(
        "http://" + emulator_host + "/identitytoolkit.googleapis.com/v1/accounts:lookup?key=any",
        json{{"idToken", id_token}}.dump(), 10000);
    const json parsed = json::parse(answer.body, nullptr, false);
    return parsed.is_object() && parsed.contains("users") && parsed["users"].is_array() && !parsed["users"].empty() &&
           parsed["users"][0].value("emailVerified", false);
}

// The checks of a stack as the application sees it, through the settings
// the runner handed to it.
void expect_usable_stack(const std::map<std::string, std::string>& env, const std::string& password)
{
    for (const char* name : {"BACKEND_BASE_URL", "SERVER_ASSIGNMENT_URL", "STABLE_DIFF_BASE_URL", "OPENAI_BASE_URL",
                             "SPOTIFY_ACCOUNTS_BASE_URL", "SPOTIFY_API_BASE_URL", "LUMETTO_PRODUCT_SITE_URL",
                             "FIREBASE_AUTH_EMULATOR_HOST", "FIREBASE_DATABASE_URL", "FIREBASE_SERVICE_ACCOUNT_PATH", "CHAT_GPT_KEY",
                             "STABLE_DIFF_KEY_A", "SPOTIFY_CLIENT_SECRET", "LUMETTO_LIBRARY_DIR", "LUMETTO_DEMO_EMAIL"})
        EXPECT_TRUE(env.count(name) && !env.at(name).empty()) << name;
    EXPECT_FALSE(env.count("LUMETTO_DEMO_PASSWORD"));
    EXPECT_FALSE(env.count("FIREBASE_DATABASE_EMULATOR_HOST")) << "the stack's database wants a service account";
    for (const auto& [name, value] : env)
        EXPECT_EQ(value.find(password), std::string::npos) << "the demo password reached " << name;

    // The public configuration names Spotify; the database's plain http
    // address comes through the application's own environment.
    const HttpResponse config = HttpClient::get(env.at("BACKEND_BASE_URL") + "/config/client", 5000);
    const json client = json::parse(config.body, nullptr, false);
    ASSERT_TRUE(client.is_object()) << config.body;
    EXPECT_FALSE(client["firebase"].contains("databaseUrl"));
    const std::string database_url = env.at("FIREBASE_DATABASE_URL");
    EXPECT_FALSE(client["firebase"].value("apiKey", "").empty());
    EXPECT_EQ(client["spotify"].value("clientId", ""), "lumetto-local");

    // The demo account signs in with a verified address ...
    const std::string email = env.at("LUMETTO_DEMO_EMAIL");
    const json signed_in = sign_in(env.at("FIREBASE_AUTH_EMULATOR_HOST"), email, password);
    ASSERT_TRUE(signed_in.is_object() && signed_in.contains("localId")) << signed_in.dump();
    EXPECT_TRUE(email_verified(env.at("FIREBASE_AUTH_EMULATOR_HOST"), signed_in["idToken"].get<std::string>()));
    const std::string uid = signed_in["localId"].get<std::string>();

    // ... its record is there for the service account ...
    std::string error;
    std::optional<ServiceAccount> account = ServiceAccount::from_file(env.at("FIREBASE_SERVICE_ACCOUNT_PATH"), &error);
    ASSERT_TRUE(account) << error;
    RealtimeDatabase database(std::make_shared<ServiceAccountCredentials>(*account), database_url);
    const DbResult record = database.get("users/" + uid);
    ASSERT_TRUE(record.ok()) << record.error;
    EXPECT_EQ(record.value.value("email", ""), email);
    EXPECT_EQ(record.value.value("user_id", ""), "demo");
    EXPECT_FALSE(record.value.value("server_id", "").empty());
    EXPECT_TRUE(record.value["info"].value("termsAccepted", false));
    EXPECT_TRUE(database.query_equal("users", "user_id", "demo").ok());

    // ... and the server assignment names a key slot the application holds.
    const HttpResponse assigned =
        HttpClient::post_json(env.at("SERVER_ASSIGNMENT_URL") + "/assignServer", json{{"userId", uid}}.dump(), 5000);
    const json slot = json::parse(assigned.body, nullptr, false);
    ASSERT_TRUE(slot.is_object()) << assigned.body;
    EXPECT_TRUE(env.count(slot.value("api_key", "")));

    // The chat service takes the key the application was given.
    const std::string chat_body = R"({"model":"gpt-4.1-nano","messages":[{"role":"user","content":"hello"}]})";
    EXPECT_EQ(HttpClient::post_json(env.at("OPENAI_BASE_URL") + "/chat/completions", chat_body, 5000,
                                    {{"Authorization", "Bearer " + env.at("CHAT_GPT_KEY")}})
                  .status,
              200);
    EXPECT_EQ(HttpClient::post_json(env.at("OPENAI_BASE_URL") + "/chat/completions", chat_body, 5000).status, 401);

    // The library holds the demo song, listed in its playlist.
    const json playlist = read_json(env.at("LUMETTO_LIBRARY_DIR") + "/local_playlist.json");
    ASSERT_TRUE(playlist.is_array() && playlist.size() == 1) << playlist.dump();
    EXPECT_TRUE(file_exists(playlist[0].value("file_path", "")));
    EXPECT_EQ(playlist[0].value("song_name", ""), "Neon Tide");
}

} // namespace

TEST_F(LocalStackTest, APortInUseIsAnErrorNamingIt)
{
    const struct {
        const char* service;
        const char* title;
    } cases[] = {{"backend", "product backend"}, {"auth", "Firebase Auth emulator"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        HeldPort held;
        ASSERT_GT(held.port(), 0);
        start_runner({"--port", std::string(c.service) + "=" + std::to_string(held.port())});
        EXPECT_EQ(runner_status(kExitTimeoutMs), 2);
        EXPECT_NE(log().find("port " + std::to_string(held.port()) + " (" + c.title + ") is already in use"),
                  std::string::npos)
            << log();
        EXPECT_FALSE(fs::exists(state_dir() + "/auth-emulator")) << "nothing was started";
    }
}

TEST_F(LocalStackTest, AnInterruptDuringStartUpLeavesNothingBehind)
{
    const std::string sleeper_pid = dir_.path() + "/sleeper.pid";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"while the command before the application runs",
         {"--while-starting", "echo $$ > '" + sleeper_pid + "'; exec sleep 300"}},
        {"while the emulator comes up", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sleeper_pid);
        start_runner(c.arguments);
        ASSERT_TRUE(eventually([&] { return state().is_object(); }, kExitTimeoutMs)) << log();
        if (!c.arguments.empty()) {
            ASSERT_TRUE(eventually([&] { return file_exists(sleeper_pid); }, kExitTimeoutMs));
        }
        const Footprint print = footprint();
        EXPECT_FALSE(state().value("ready", true));
        runner_->signal(SIGINT);
        EXPECT_EQ(runner_status(kExitTimeoutMs), 128 + SIGINT) << log();
        expect_gone(print);
        EXPECT_FALSE(file_exists(state_dir() + "/stack.json"));
        if (!c.arguments.empty()) {
            const int sleeper = std::atoi(read_file(sleeper_pid).c_str());
            EXPECT_TRUE(eventually([&] { return !process_alive(sleeper); }, 5000)) << "the command is left";
        }
    }
}

TEST_F(LocalStackTest, SecondStartAfterACleanExit)
{
    const std::string password = "pw-" + std::to_string(::getpid()) + "-local";
    // The application: notes its environment, then waits to be told to close.
    const std::string app = "env > \"$0/app.env.part\" && mv \"$0/app.env.part\" \"$0/app.env\"; while [ ! -e \"$0/close\" ]; do sleep 0.1; done";
    std::string key_id;
    fs::file_time_type song_written;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(dir_.path() + "/app.env");
        fs::remove(dir_.path() + "/close");
        start_runner({"--", "/bin/sh", "-c", app, dir_.path()},
                     {"LUMETTO_DEMO_PASSWORD=" + password, "FIREBASE_DATABASE_EMULATOR_HOST=127.0.0.1:1"});
        ASSERT_TRUE(eventually([&] { return file_exists(dir_.path() + "/app.env") || runner_->ended(); }, kReadyTimeoutMs))
            << log();
        ASSERT_TRUE(file_exists(dir_.path() + "/app.env")) << log();
        EXPECT_TRUE(state().value("ready", false));
        const Footprint print = footprint();
        const std::map<std::string, std::string> env = read_environment(dir_.path() + "/app.env");
        expect_usable_stack(env, password);
        EXPECT_NE(log().find("password:  " + password), std::string::npos) << "the terminal names the password";

        const json account = read_json(env.at("FIREBASE_SERVICE_ACCOUNT_PATH"));
        const std::string song = env.at("LUMETTO_LIBRARY_DIR") + "/songs/neon-tide.wav";
        if (run == 1) {
            key_id = account.value("private_key_id", "");
            song_written = fs::last_write_time(song);
        } else {
            EXPECT_EQ(account.value("private_key_id", ""), key_id) << "the key of the first start is kept";
            EXPECT_EQ(fs::last_write_time(song), song_written) << "the song is synthesised once";
        }
        EXPECT_EQ(fs::status(env.at("FIREBASE_SERVICE_ACCOUNT_PATH")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        std::ofstream(dir_.path() + "/close").close();
        EXPECT_EQ(runner_status(kExitTimeoutMs), 0) << log();
        expect_gone(print);
        EXPECT_FALSE(file_exists(state_dir() + "/stack.json"));
    }
}

// The terminal is the stack's mailbox: an account made while the program
// runs gets its verification mail there, and the link in it verifies the
// address as the real mail's would.
TEST_F(LocalStackTest, MailsOfNewAccountsAreShownWithALinkThatWorks)
{
    const std::string app = "env > \"$0/app.env.part\" && mv \"$0/app.env.part\" \"$0/app.env\"; while [ ! -e \"$0/close\" ]; do sleep 0.1; done";
    start_runner({"--", "/bin/sh", "-c", app, dir_.path()});
    ASSERT_TRUE(eventually([&] { return file_exists(dir_.path() + "/app.env") || runner_->ended(); }, kReadyTimeoutMs))
        << log();
    ASSERT_TRUE(file_exists(dir_.path() + "/app.env")) << log();
    const std::string host = read_environment(dir_.path() + "/app.env").at("FIREBASE_AUTH_EMULATOR_HOST");

    const std::string email = "newcomer@lumetto.example";
    const HttpResponse created = HttpClient::post_json(
        "http://" + host + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=any",
        json{{"email", email}, {"password", "newcomer-pw"}, {"returnSecureToken", true}}.dump(), 10000);
    const json account = json::parse(created.body, nullptr, false);
    ASSERT_TRUE(account.is_object() && account.contains("idToken")) << created.body;
    EXPECT_EQ(HttpClient::post_json("http://" + host + "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode?key=any",
                                    json{{"requestType", "VERIFY_EMAIL"}, {"idToken", account["idToken"]}}.dump(),
                                    10000)
                  .status,
              200);

    const std::string mark = "localstack: mail to " + email + " (verify the address): open ";
    ASSERT_TRUE(eventually([&] { return log().find(mark) != std::string::npos; }, kExitTimeoutMs)) << log();
    const size_t at = log().find(mark) + mark.size();
    const std::string link = log().substr(at, log().find('\n', at) - at);
    EXPECT_EQ(log().find("mail to " + state().value("demo_email", std::string("?"))), std::string::npos)
        << "the demo account's mail was acted on at the start";
    EXPECT_FALSE(email_verified(host, account["idToken"].get<std::string>()));
    EXPECT_EQ(HttpClient::get(link, 10000).status, 200);
    EXPECT_TRUE(email_verified(host, account["idToken"].get<std::string>()));

    std::ofstream(dir_.path() + "/close").close();
    EXPECT_EQ(runner_status(kExitTimeoutMs), 0) << log();
}

// The stack picks its ports free; one can be taken by another program before
// the emulator binds it. A picked port moves on; a port the user chose stays.
TEST(AuthEmulatorProcessTest, APortTakenBeforeTheEmulatorBindsItMovesOnlyWhenPickedFree)
{
    const std::string firebase = std::string(LUMETTO_TEST_SOURCE_DIR) + "/../node_modules/.bin/firebase";
    for (const bool may_move : {true, false}) {
        SCOPED_TRACE(may_move ? "picked free" : "chosen by the user");
        TempDir dir;
        HeldPort held;
        ASSERT_GT(held.port(), 0);
        AuthEmulatorProcess emulator(firebase, dir.path() + "/auth-emulator", held.port());
        if (may_move)
            emulator.let_port_move();
        std::string error;
        ASSERT_TRUE(emulator.start(&error)) << error;
        const std::atomic<bool> cancel{false};
        const bool ready = emulator.wait_ready(cancel, kReadyTimeoutMs / 1000, &error);
        if (may_move) {
            EXPECT_TRUE(ready) << error;
            EXPECT_NE(emulator.port(), held.port());
            std::string why;
            EXPECT_TRUE(emulator.create_verified_account("moved@lumetto.example", "secret-123", &why))
                << "it serves on its new port: " << why;
        } else {
            EXPECT_FALSE(ready);
            EXPECT_EQ(emulator.port(), held.port());
            EXPECT_NE(error.find("port taken"), std::string::npos) << error;
        }
        emulator.stop();
    }
}

// Ports picked for the stack lie where no outgoing connection takes its
// local port from, so only a program binding that very port can take one
// before the stack binds it.
TEST(StackPortsTest, FreePortsLieBelowTheRangeOfOutgoingConnections)
{
    const int below = StackPorts::outgoing_port_range().first;
    for (int i = 0; i < 20; ++i) {
        const int port = StackPorts::free_port();
        EXPECT_GE(port, 1024);
        EXPECT_LT(port, below);
        EXPECT_TRUE(StackPorts::is_free(port)) << port;
    }
}
