// The local stack runner as a user or a test starts it: the program
// lumetto_localstack, on free ports, with a state folder of its own.
#include "Authcation/RealtimeDatabase.h"
#include "Authcation/ServiceAccountCredentials.h"
#include "A1111StandIn.h"
#include "AuthEmulatorProcess.h"
#include "Base64.h"
#include "ChatStandIn.h"
#include "DatabaseStandIn.h"
#include "ChildProcess.h"
#include "Core/HttpClient.h"
#include "LocalStack.h"
#include "OpenAIImagesStandIn.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "Text2ImgStandIn.h"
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
#include <random>
#include <regex>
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

// The settings that make a service of the stack the user's own: the runner
// must not take them from whoever runs the test.
const std::vector<std::string> kOwnServiceSettings = {
    "OPENAI_BASE_URL",         "CHAT_GPT_KEY",          "OPENAI_API_KEY",          "Gpt_ID",
    "STABLE_DIFF_BASE_URL",    "STABLE_DIFF_KEY_A",     "LUMETTO_STACK_PICTURES",  "LUMETTO_STACK_PICTURES_KEY",
    "LUMETTO_STACK_PICTURES_MODEL", "SPOTIFY_CLIENT_ID", "SPOTIFY_CLIENT_SECRET", "SPOTIFY_ACCOUNTS_BASE_URL",
    "SPOTIFY_API_BASE_URL",    "SPOTIFY_REDIRECT_URL"};

// The application: notes its environment, then waits to be told to close.
const char* const kApp =
    "env > \"$0/app.env.part\" && mv \"$0/app.env.part\" \"$0/app.env\"; while [ ! -e \"$0/close\" ]; do sleep 0.1; done";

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
        options.environment = ChildProcess::environment_with(environment, kOwnServiceSettings);
        options.log_path = log_path();
        options.null_stdin = true;
        std::string error;
        ASSERT_TRUE(runner_->start(options, &error)) << error;
    }

    // Starts the runner with the application of kApp, and waits until the
    // application has started; its environment.
    std::map<std::string, std::string> start_with_app(const std::vector<std::string>& arguments = {},
                                                      const std::vector<std::string>& environment = {})
    {
        fs::remove(dir_.path() + "/app.env");
        fs::remove(dir_.path() + "/close");
        std::vector<std::string> all = arguments;
        all.insert(all.end(), {"--", "/bin/sh", "-c", kApp, dir_.path()});
        start_runner(all, environment);
        eventually([&] { return file_exists(dir_.path() + "/app.env") || runner_->ended(); }, kReadyTimeoutMs);
        return file_exists(dir_.path() + "/app.env") ? read_environment(dir_.path() + "/app.env")
                                                      : std::map<std::string, std::string>{};
    }
    // Tells the application of kApp to close; the runner's status.
    int close_app()
    {
        std::ofstream(dir_.path() + "/close").close();
        return runner_status(kExitTimeoutMs);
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
    for (const char* name : {"BACKEND_BASE_URL", "SERVER_ASSIGNMENT_URL", "STABLE_DIFF_BASE_URL", "OPENAI_BASE_URL", "FIREBASE_DATABASE_URL",
                             "SPOTIFY_ACCOUNTS_BASE_URL", "SPOTIFY_API_BASE_URL", "LUMETTO_PRODUCT_SITE_URL",
                             "FIREBASE_AUTH_EMULATOR_HOST", "FIREBASE_DATABASE_URL", "FIREBASE_SERVICE_ACCOUNT_PATH", "CHAT_GPT_KEY",
                             "STABLE_DIFF_KEY_A", "SPOTIFY_CLIENT_SECRET", "LUMETTO_LIBRARY_DIR", "LUMETTO_DEMO_EMAIL"})
        EXPECT_TRUE(env.count(name) && !env.at(name).empty()) << name;
    EXPECT_FALSE(env.count("LUMETTO_DEMO_PASSWORD"));
    EXPECT_FALSE(env.count("FIREBASE_DATABASE_EMULATOR_HOST")) << "the stack's database wants a service account";
    for (const auto& [name, value] : env)
        EXPECT_EQ(value.find(password), std::string::npos) << "the demo password reached " << name;

    // The public configuration names Spotify; the database, a service the
    // service account's token goes to, is named by the environment only.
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

// ---- what lasts from one run to the next -----------------------------------

namespace {

json sign_up(const std::string& emulator_host, const std::string& email, const std::string& password)
{
    const HttpResponse answer = HttpClient::post_json(
        "http://" + emulator_host + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=any",
        json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump(), 10000);
    return json::parse(answer.body, nullptr, false);
}

std::unique_ptr<RealtimeDatabase> database_of(const std::map<std::string, std::string>& env)
{
    std::string error;
    std::optional<ServiceAccount> account = ServiceAccount::from_file(env.at("FIREBASE_SERVICE_ACCOUNT_PATH"), &error);
    if (!account)
        return nullptr;
    return std::make_unique<RealtimeDatabase>(std::make_shared<ServiceAccountCredentials>(*account),
                                              env.at("FIREBASE_DATABASE_URL"));
}

std::string uid_of(const json& signed_in) { return signed_in.is_object() ? signed_in.value("localId", "") : ""; }

} // namespace

// Accounts made with "Create Account" and what the program stored for them
// are there at the next start; so they are after the runner was killed,
// and the database file then holds a whole tree: the last one written, or
// the one being written.
TEST_F(LocalStackTest, AccountsAndRecordsLastAcrossRunsAndAKilledRunner)
{
    const std::string password = "pw-" + std::to_string(::getpid()) + "-lasting";
    const std::vector<std::string> settings = {"LUMETTO_DEMO_PASSWORD=" + password};
    std::string demo_uid;

    // First run: a new account, its record, and a change to the demo's record.
    std::map<std::string, std::string> env = start_with_app({}, settings);
    ASSERT_FALSE(env.empty()) << log();
    std::string host = env.at("FIREBASE_AUTH_EMULATOR_HOST");
    const json made = sign_up(host, "lasting@lumetto.example", "lasting-pw-1");
    ASSERT_FALSE(uid_of(made).empty()) << made.dump();
    demo_uid = uid_of(sign_in(host, env.at("LUMETTO_DEMO_EMAIL"), password));
    ASSERT_FALSE(demo_uid.empty());
    {
        auto database = database_of(env);
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->set("users/" + uid_of(made), {{"email", "lasting@lumetto.example"}, {"user_id", "lasting"}}).ok());
        ASSERT_TRUE(database->update("users/" + demo_uid + "/info", {{"platform", "apple"}}).ok());
    }
    ASSERT_EQ(close_app(), 0) << log();

    // Second run: all of it is there; then the runner is killed while the
    // program writes to the database.
    env = start_with_app({}, settings);
    ASSERT_FALSE(env.empty()) << log();
    host = env.at("FIREBASE_AUTH_EMULATOR_HOST");
    EXPECT_EQ(uid_of(sign_in(host, "lasting@lumetto.example", "lasting-pw-1")), uid_of(made));
    EXPECT_EQ(uid_of(sign_in(host, env.at("LUMETTO_DEMO_EMAIL"), password)), demo_uid) << "the demo account is made once";
    auto database = database_of(env);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->get("users/" + uid_of(made)).value.value("user_id", ""), "lasting");
    EXPECT_EQ(database->get("users/" + demo_uid + "/info/platform").value, "apple") << "the demo's record is kept as changed";
    const json before_kill = sign_up(host, "before-kill@lumetto.example", "before-kill-pw");
    ASSERT_FALSE(uid_of(before_kill).empty()) << before_kill.dump();

    const int emulator = state().value("emulator_pid", 0);
    std::atomic<int> acknowledged{-1};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing.load(); ++i) {
            if (!database->set("users/" + demo_uid + "/counter", i).ok())
                break;
            acknowledged = i;
        }
    });
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1500)(random)));
    runner_->signal(SIGKILL);
    ASSERT_TRUE(runner_->wait(kExitTimeoutMs));
    writing = false;
    writer.join();
    const int last = acknowledged.load();
    ASSERT_GE(last, 0) << "no write went through before the kill";
    const json tree = read_json(state_dir() + "/database.json");
    ASSERT_TRUE(tree.is_object()) << "a whole tree, not a torn one";
    const int stored = tree["users"][demo_uid].value("counter", -1);
    EXPECT_TRUE(stored == last || stored == last + 1) << "stored " << stored << ", acknowledged " << last;
    // The emulator, told to end when its runner went, writes its accounts out.
    EXPECT_TRUE(eventually([&] { return !process_alive(emulator); }, 40000));

    // Third run.
    env = start_with_app({}, settings);
    ASSERT_FALSE(env.empty()) << log();
    host = env.at("FIREBASE_AUTH_EMULATOR_HOST");
    EXPECT_EQ(uid_of(sign_in(host, "before-kill@lumetto.example", "before-kill-pw")), uid_of(before_kill));
    EXPECT_EQ(uid_of(sign_in(host, "lasting@lumetto.example", "lasting-pw-1")), uid_of(made));
    database = database_of(env);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->get("users/" + demo_uid + "/counter").value, stored);
    EXPECT_EQ(close_app(), 0) << log();
}

// A second ./scripts/run while one runs: it is told what runs and how to
// run a second one, rather than which ports the first one holds.
TEST_F(LocalStackTest, ASecondStackOnTheSameFolderIsToldSoBeforeThePortsAreLookedAt)
{
    start_runner({});
    const auto ready = [&] { return state().is_object() && state().value("ready", false); };
    ASSERT_TRUE(eventually([&] { return ready() || runner_->ended(); }, kReadyTimeoutMs)) << log();
    ASSERT_TRUE(ready()) << log();
    const json first = state();
    std::vector<std::string> same_ports;
    for (const auto& [name, port] : first["ports"].items())
        if (name != "redirect")
            same_ports.insert(same_ports.end(), {"--port", name + "=" + std::to_string(port.get<int>())});

    ChildProcess second;
    ChildProcess::Options options;
    options.args = {runner_path(), "--state-dir", state_dir()};
    options.args.insert(options.args.end(), same_ports.begin(), same_ports.end());
    options.environment = ChildProcess::environment_with({}, kOwnServiceSettings);
    options.log_path = dir_.path() + "/second.log";
    options.null_stdin = true;
    std::string error;
    ASSERT_TRUE(second.start(options, &error)) << error;
    ASSERT_TRUE(second.wait(kExitTimeoutMs));
    EXPECT_EQ(second.exit_status().value_or(-1), 2);
    const std::string said = read_file(dir_.path() + "/second.log");
    EXPECT_NE(said.find("another local stack is running with the state folder"), std::string::npos) << said;
    EXPECT_NE(said.find("process " + std::to_string(first.value("pid", 0))), std::string::npos) << said;
    EXPECT_NE(said.find("--state-dir"), std::string::npos) << said;
    EXPECT_NE(said.find("--port-base 0"), std::string::npos) << said;
    EXPECT_EQ(said.find("already in use"), std::string::npos) << said;
    EXPECT_TRUE(ready()) << "the first stack runs on";

    runner_->signal(SIGINT);
    EXPECT_EQ(runner_status(kExitTimeoutMs), 0) << log();
}

// The stack picks its free ports at the start and binds them a moment later;
// a port some other program takes in between is picked anew, as the
// emulator's own are.
TEST_F(LocalStackTest, APortTheStackPickedThatIsTakenMeanwhileMovesOn)
{
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    LocalStack::Options options;
    options.state_dir = state_dir();
    options.firebase_executable = std::string(LUMETTO_TEST_SOURCE_DIR) + "/../node_modules/.bin/firebase";
    options.demo_password = "picked-port-pw";
    options.ports.use_base(0);
    options.ports.pick_free_ports();
    options.ports.set_picked("backend", held.port());
    LocalStack stack(options);
    std::string error;
    ASSERT_TRUE(stack.start(&error)) << error;
    const int backend = stack.ports().port("backend");
    EXPECT_NE(backend, held.port());
    EXPECT_TRUE(HttpClient::get("http://127.0.0.1:" + std::to_string(backend) + "/config/client", 5000).ok());
    EXPECT_EQ(read_json(stack.state_file())["ports"].value("backend", 0), backend) << "stack.json names the new port";
    stack.stop();
}

// The terminal carries what a person reads: the stack's own lines and the
// program's warnings and errors; the program's whole output is in
// lumetto.log, and --verbose shows it all.
TEST_F(LocalStackTest, TheTerminalShowsTheStacksLinesAndTheProgramsWarnings)
{
    const std::string app = "echo '[ENV] Gpt_ID = [LOADED]'; echo 'INFO: GUI data updated' >&2; "
                            "echo 'WARNING: Missing Apple Music tokens in Firebase.' >&2; sleep 4";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "plain");
        std::vector<std::string> arguments;
        if (verbose)
            arguments.push_back("--verbose");
        arguments.insert(arguments.end(), {"--", "/bin/sh", "-c", app});
        fs::remove(log_path());
        start_runner(arguments);
        EXPECT_EQ(runner_status(kReadyTimeoutMs), 0) << log();
        const std::string terminal = log();
        const std::string program_log = read_file(state_dir() + "/lumetto.log");
        EXPECT_NE(terminal.find(" the program's output goes to " + fs::canonical(state_dir()).string() + "/lumetto.log"),
                  std::string::npos)
            << terminal;
        EXPECT_NE(terminal.find("password:  "), std::string::npos) << "the welcome";
        EXPECT_NE(terminal.find("WARNING: Missing Apple Music tokens in Firebase."), std::string::npos) << terminal;
        EXPECT_EQ(terminal.find("INFO: GUI data updated") != std::string::npos, verbose) << terminal;
        EXPECT_EQ(terminal.find("[ENV] Gpt_ID") != std::string::npos, verbose) << terminal;
        EXPECT_EQ(program_log, "[ENV] Gpt_ID = [LOADED]\nINFO: GUI data updated\nWARNING: Missing Apple Music tokens in Firebase.\n");
    }
}

// ---- the user's own services ------------------------------------------------

namespace {

struct OwnServices {
    const char* name;
    bool chat_and_spotify;                       // chat, Spotify and the text-to-image service are the user's
    std::optional<PictureGateway::Engine> engine; // pictures from an engine through the gateway
};

class LocalStackOwnServicesTest : public LocalStackTest, public ::testing::WithParamInterface<OwnServices> {
protected:
    ChatStandIn chat;
    Text2ImgStandIn pictures;
    SpotifyStandIn spotify{"own-spotify-app", "own-spotify-secret", "http://127.0.0.1:5000/callback"};
    A1111StandIn a1111;
    OpenAIImagesStandIn images;
};

// Asks the picture service the application was given for one picture;
// whether a PNG came.
bool picture_comes(const std::map<std::string, std::string>& env, const std::string& prompt)
{
    const json body = {{"key", env.at("STABLE_DIFF_KEY_A")}, {"model_id", "absolutereality-v181"}, {"prompt", prompt},
                       {"negative_prompt", ""}, {"width", 1024}, {"height", 720}, {"samples", 1},
                       {"num_inference_steps", 28}, {"guidance_scale", 7.5}};
    const HttpResponse answer = HttpClient::post_json(env.at("STABLE_DIFF_BASE_URL") + "/api/v1/enterprise/text2img", body.dump(), 30000);
    const json parsed = json::parse(answer.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("output") || !parsed["output"].is_array() || parsed["output"].empty())
        return false;
    const HttpResponse picture = HttpClient::get(parsed["output"][0].get<std::string>(), 10000);
    return picture.ok() && picture.body.compare(0, 4, "\x89PNG") == 0;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Settings, LocalStackOwnServicesTest,
                         ::testing::Values(OwnServices{"ChatServiceAndSpotify", true, std::nullopt},
                                           OwnServices{"A1111", false, PictureGateway::Engine::A1111},
                                           OwnServices{"OpenAIImages", false, PictureGateway::Engine::OpenAIImages}),
                         [](const ::testing::TestParamInfo<OwnServices>& info) { return std::string(info.param.name); });

// Each setting sends the application's requests to the service it names (here
// the project's own stand-ins on ports of their own), the stack leaves its
// stand-in out, and the welcome names the address, never the key.
TEST_P(LocalStackOwnServicesTest, EachSettingSendsTheRequestsThereAndTheWelcomeSaysSo)
{
    const OwnServices& own = GetParam();
    chat.set_expected_key(std::string("sk-own-chat"));
    pictures.set_expected_key(std::string("sd-own-key"));
    images.set_expected_key(std::string("sk-own-images"));
    std::vector<std::string> settings;
    if (own.chat_and_spotify)
        settings = {"OPENAI_BASE_URL=" + chat.base_url(), "OPENAI_API_KEY=sk-own-chat", "Gpt_ID=own-model",
                    "STABLE_DIFF_BASE_URL=" + pictures.base_url(), "STABLE_DIFF_KEY_A=sd-own-key",
                    "SPOTIFY_CLIENT_ID=own-spotify-app", "SPOTIFY_CLIENT_SECRET=own-spotify-secret",
                    "SPOTIFY_ACCOUNTS_BASE_URL=" + spotify.accounts_base_url(),
                    "SPOTIFY_API_BASE_URL=" + spotify.api_base_url()};
    else if (own.engine == PictureGateway::Engine::A1111)
        settings = {"LUMETTO_STACK_PICTURES=a1111:" + a1111.base_url()};
    else
        settings = {"LUMETTO_STACK_PICTURES=openai-images:" + images.base_url(), "LUMETTO_STACK_PICTURES_KEY=sk-own-images"};

    const std::map<std::string, std::string> env = start_with_app({}, settings);
    ASSERT_FALSE(env.empty()) << log();
    const json ports = state()["ports"];
    const std::string terminal = log();
    for (const char* secret : {"sk-own-chat", "sd-own-key", "own-spotify-secret", "sk-own-images"})
        EXPECT_EQ(terminal.find(secret), std::string::npos) << "the terminal shows " << secret;
    EXPECT_FALSE(env.count("LUMETTO_STACK_PICTURES_KEY")) << "the engine's key is the gateway's alone";
    EXPECT_FALSE(env.count("LUMETTO_STACK_PICTURES")) << "and so is its address";
    EXPECT_FALSE(env.count("OPENAI_API_KEY"));

    if (own.chat_and_spotify) {
        EXPECT_EQ(env.at("OPENAI_BASE_URL"), chat.base_url());
        EXPECT_EQ(env.at("CHAT_GPT_KEY"), "sk-own-chat");
        EXPECT_EQ(env.at("Gpt_ID"), "own-model");
        const HttpResponse answer = HttpClient::post_json(
            env.at("OPENAI_BASE_URL") + "/chat/completions",
            R"({"model":"own-model","messages":[{"role":"user","content":"hello"}]})", 10000,
            {{"Authorization", "Bearer " + env.at("CHAT_GPT_KEY")}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(chat.chat_count(), 1u);
        EXPECT_TRUE(picture_comes(env, "a harbour at dawn"));
        EXPECT_EQ(pictures.generation_count(), 1u);

        // The Spotify login goes to the user's app, with its id and secret.
        const HttpResponse config = HttpClient::get(env.at("BACKEND_BASE_URL") + "/config/client", 5000);
        const json spotify_config = json::parse(config.body, nullptr, false)["spotify"];
        EXPECT_EQ(spotify_config.value("clientId", ""), "own-spotify-app");
        EXPECT_EQ(spotify_config.value("redirectUrl", ""), "http://127.0.0.1:5000/callback");
        EXPECT_EQ(env.at("SPOTIFY_API_BASE_URL"), spotify.api_base_url());
        const HttpResponse authorized = HttpClient::get(
            env.at("SPOTIFY_ACCOUNTS_BASE_URL") + "/authorize?client_id=own-spotify-app&response_type=code&redirect_uri=" +
                HttpClient::url_encode(spotify_config.value("redirectUrl", "")) + "&state=s1",
            5000);
        std::smatch code;
        const std::string location = authorized.header("Location");
        ASSERT_TRUE(std::regex_search(location, code, std::regex("code=([^&]+)"))) << location;
        const HttpResponse exchanged = HttpClient::send([&] {
            HttpRequest request;
            request.method = "POST";
            request.url = env.at("SPOTIFY_ACCOUNTS_BASE_URL") + "/api/token";
            request.body = "grant_type=authorization_code&code=" + code[1].str() + "&redirect_uri=" +
                           HttpClient::url_encode(spotify_config.value("redirectUrl", ""));
            request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                               {"Authorization", "Basic " + base64_encoded("own-spotify-app:own-spotify-secret")}};
            request.timeout_ms = 5000;
            return request;
        }());
        EXPECT_EQ(exchanged.status, 200) << exchanged.body;

        EXPECT_NE(terminal.find("chat      " + chat.base_url() + " (model own-model)"), std::string::npos) << terminal;
        EXPECT_NE(terminal.find("pictures  " + pictures.base_url()), std::string::npos) << terminal;
        EXPECT_NE(terminal.find("Spotify   your Spotify app, at " + spotify.accounts_base_url()), std::string::npos) << terminal;
        for (const char* name : {"chat", "text2img", "spotify-accounts", "spotify-api"})
            EXPECT_TRUE(StackPorts::is_free(ports.value(name, 0))) << "the stand-in of " << name << " was started";
    } else {
        EXPECT_EQ(env.at("STABLE_DIFF_BASE_URL"), "http://127.0.0.1:" + std::to_string(ports.value("text2img", 0)))
            << "the gateway is at the text-to-image address";
        EXPECT_TRUE(picture_comes(env, "glowing jellyfish under water"));
        if (own.engine == PictureGateway::Engine::A1111) {
            ASSERT_EQ(a1111.received().size(), 1u);
            EXPECT_EQ(a1111.received()[0].value("prompt", ""), "glowing jellyfish under water");
            EXPECT_NE(terminal.find("pictures  " + a1111.base_url() + " (AUTOMATIC1111 web UI"), std::string::npos) << terminal;
        } else {
            ASSERT_EQ(images.received().size(), 1u);
            EXPECT_EQ(images.received()[0].authorization, "Bearer sk-own-images");
            EXPECT_NE(terminal.find("pictures  " + images.base_url() + " (OpenAI Images API"), std::string::npos) << terminal;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(state_dir() + "/pictures"), {}), 1) << "kept in the state folder";
        EXPECT_NE(terminal.find("chat      local stand-in"), std::string::npos) << terminal;
    }
    EXPECT_EQ(close_app(), 0) << log();
}

TEST_F(LocalStackTest, ASettingThatNamesAServiceOnlyHalfStopsTheStartWithWhatIsMissing)
{
    start_runner({}, {"OPENAI_BASE_URL=http://127.0.0.1:11434/v1"});
    EXPECT_EQ(runner_status(kExitTimeoutMs), 2);
    EXPECT_NE(log().find("no key is set: set CHAT_GPT_KEY (or OPENAI_API_KEY)"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(state_dir() + "/auth-emulator")) << "nothing was started";
}

// ---- the emulator's start ---------------------------------------------------

namespace {

int port_in(const std::string& config_path, const char* service)
{
    const json config = read_json(config_path);
    return config.is_object() ? config["emulators"][service].value("port", 0) : 0;
}

bool connects(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Takes `port` for as long as the object lives; held() tells whether it could.
class PortTaker {
public:
    explicit PortTaker(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortTaker() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

std::string firebase_command() { return std::string(LUMETTO_TEST_SOURCE_DIR) + "/../node_modules/.bin/firebase"; }

// An emulator in `folder` keeping its accounts in `folder`/accounts, once it
// is ready; null, with the failure reported, when it does not come up.
std::unique_ptr<AuthEmulatorProcess> ready_emulator(const std::string& folder)
{
    auto emulator = std::make_unique<AuthEmulatorProcess>(firebase_command(), folder, 0);
    emulator->keep_data_in(folder + "/accounts");
    std::string error;
    const std::atomic<bool> cancel{false};
    if (emulator->start(&error) && emulator->wait_ready(cancel, 240, &error))
        return emulator;
    ADD_FAILURE() << error;
    return nullptr;
}

// Starts an emulator keeping its accounts in `folder`/accounts, makes one
// account and stops it (which exports it); the account's uid, empty on failure.
std::string emulator_left_with_account(const std::string& folder, const std::string& email)
{
    std::unique_ptr<AuthEmulatorProcess> emulator = ready_emulator(folder);
    if (!emulator)
        return "";
    std::string error;
    const std::string uid = emulator->create_verified_account(email, "kept-pw-1", &error).value_or("");
    EXPECT_FALSE(uid.empty()) << error;
    emulator->stop();
    return uid;
}

} // namespace

// The CLI checks its ports, then starts its services one by one; a port its
// logging service loses in between ends the emulator after it has said
// that all is ready. The emulator is then started again on new ports.
TEST(AuthEmulatorProcessTest, APortTakenAfterTheCliCheckedItStartsTheEmulatorAgain)
{
    int planted = 0;
    for (int attempt = 0; attempt < 5 && planted == 0; ++attempt) {
        TempDir dir;
        AuthEmulatorProcess emulator(firebase_command(), dir.path() + "/auth-emulator", 0);
        std::string error;
        ASSERT_TRUE(emulator.start(&error)) << error;
        const std::string config = dir.path() + "/auth-emulator/firebase.json";
        const int hub = port_in(config, "hub");
        const int logging = port_in(config, "logging");
        const int first_pid = emulator.pid();
        // The hub starts first, the logging service right after it. A CLI
        // that finds one of its ports taken before it starts (another test
        // picked the same free port) ends at once: that attempt plants nothing.
        ASSERT_TRUE(eventually([&] { return connects(hub) || emulator.ended(); }, 120000))
            << read_file(emulator.log_path());
        if (!connects(hub))
            continue;
        PortTaker taker(logging);
        if (!taker.held())
            continue; // too late: it listens already
        ++planted;
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(emulator.wait_ready(cancel, 240, &error)) << error;
        EXPECT_NE(emulator.pid(), first_pid) << "started again";
        EXPECT_NE(port_in(config, "logging"), logging) << "on another logging port";
        // The emulator that lost the port lived on for a while before it ended.
        std::this_thread::sleep_for(std::chrono::seconds(15));
        std::string why;
        EXPECT_TRUE(emulator.create_verified_account("again@lumetto.example", "again-pw-1", &why)) << why;
        emulator.stop();
    }
    EXPECT_GT(planted, 0) << "the port was never taken in time";
}

// With accounts to import, a program that takes the emulator's own port
// after the CLI checked it answers the CLI's import, and the CLI ends on
// that answer. The emulator is started again on another port, accounts kept.
TEST(AuthEmulatorProcessTest, ItsOwnPortTakenBeforeTheImportStartsTheEmulatorAgainWithItsAccounts)
{
    TempDir dir;
    const std::string folder = dir.path() + "/auth-emulator";
    const std::string uid = emulator_left_with_account(folder, "kept@lumetto.example");
    ASSERT_FALSE(uid.empty());
    int planted = 0;
    for (int attempt = 0; attempt < 5 && planted == 0; ++attempt) {
        AuthEmulatorProcess emulator(firebase_command(), folder, 0);
        emulator.keep_data_in(folder + "/accounts");
        std::string error;
        ASSERT_TRUE(emulator.start(&error)) << error;
        const int first_port = emulator.port();
        // The hub starts before the emulator listens on its own port.
        const int hub = port_in(folder + "/firebase.json", "hub");
        ASSERT_TRUE(eventually([&] { return connects(hub) || emulator.ended(); }, 120000))
            << read_file(emulator.log_path());
        if (!connects(hub))
            continue;
        // Another program's server, answering the import with its 404.
        DatabaseStandIn other(DatabaseStandIn::Mode::AccessToken, "lumetto-test", first_port);
        if (other.server().port() != first_port) {
            emulator.stop();
            continue; // too late: it listens already
        }
        ++planted;
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(emulator.wait_ready(cancel, 240, &error)) << error;
        EXPECT_NE(emulator.port(), first_port) << "on another port";
        EXPECT_EQ(emulator.account_of("kept@lumetto.example"), uid);
        emulator.stop();
    }
    EXPECT_GT(planted, 0) << "the port was never taken in time";
}

TEST(AuthEmulatorProcessTest, AccountsLastFromOneStartToTheNext)
{
    TempDir dir;
    std::string uid;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::unique_ptr<AuthEmulatorProcess> emulator = ready_emulator(dir.path() + "/auth-emulator");
        ASSERT_TRUE(emulator);
        std::string error;
        if (run == 1) {
            const std::optional<std::string> made = emulator->create_verified_account("kept@lumetto.example", "kept-pw-1", &error);
            ASSERT_TRUE(made) << error;
            uid = *made;
        } else {
            EXPECT_EQ(emulator->account_of("kept@lumetto.example"), uid);
            EXPECT_TRUE(sign_in(emulator->host(), "kept@lumetto.example", "kept-pw-1").contains("idToken"));
        }
        emulator->stop();
    }
}

// An emulator stopped before it had finished its start (and its import)
// exports a part of the accounts, or none: that export must not replace them.
TEST(AuthEmulatorProcessTest, AnExportOfAnEmulatorStoppedBeforeItWasReadyIsNotTakenOver)
{
    TempDir dir;
    const std::string folder = dir.path() + "/auth-emulator";
    const std::string accounts = folder + "/accounts";
    const std::string uid = emulator_left_with_account(folder, "early@lumetto.example");
    ASSERT_FALSE(uid.empty());
    // What such a stop leaves: an export of no accounts beside the data, and
    // no sign that the emulator had been ready.
    fs::copy(accounts, accounts + ".new", fs::copy_options::recursive);
    std::ofstream(accounts + ".new/auth_export/accounts.json", std::ios::trunc) << R"({"kind":"identitytoolkit#DownloadAccountResponse","users":[]})";
    ASSERT_FALSE(fs::exists(folder + "/ready"));

    std::unique_ptr<AuthEmulatorProcess> emulator = ready_emulator(folder);
    ASSERT_TRUE(emulator);
    EXPECT_EQ(emulator->account_of("early@lumetto.example"), uid);
    emulator->stop();
}
