// Every outside call the application makes, walked through every fault a
// service can show: refused, time-out, 5xx, 4xx, not JSON, wrong types, empty
// body, oversized body, dropped in the middle of the answer. Each call is made
// the way the application makes it (the same operation, on the same kind of
// thread), against a stand-in that plays the fault, and each row checks that
// the call ends within its own bound (its time-outs, attempts and waits, loosely
// measured), that it ends with the outcome its caller relies on (the printed
// line, the box, the empty result), and that nothing is left written half.
//
// Run the program directly to get the whole table printed at the end.

#include "Authcation/FirebaseAuth.h"
#include "Authcation/FirebaseAuthClient.h"
#include "Authcation/RealtimeDatabase.h"
#include "Authcation/ServiceAccountCredentials.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Authcation/SpotifyWebApi.h"
#include "Authcation/UserProfile.h"
#include "Authcation/firebase_config.h"
#include "Authcation/DatabaseTestRig.h"
#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/ManualTimeSource.h"
#include "Core/SmokeCheck.h"
#include "Core/env_loader.h"
#include "DatabaseStandIn.h"
#include "Handlers/AppleSongFinder.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "StubServer.h"
#include "Text2ImgStandIn.h"
#include "UI/CreateAccountUI.h"
#include "UI/ImageManager.h"
#include "UI/LoginUI.h"
#include "UI/PlaybackControlsManager.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTimer>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Fault { Refused, TimeOut, ServerError, ClientError, NotJson, WrongTypes, EmptyBody, Oversized, Dropped };

const Fault kFaults[] = {Fault::Refused,    Fault::TimeOut,   Fault::ServerError, Fault::ClientError, Fault::NotJson,
                         Fault::WrongTypes, Fault::EmptyBody, Fault::Oversized,   Fault::Dropped};

const char* fault_name(Fault fault)
{
    switch (fault) {
    case Fault::Refused: return "refused";
    case Fault::TimeOut: return "time-out";
    case Fault::ServerError: return "5xx";
    case Fault::ClientError: return "4xx";
    case Fault::NotJson: return "not JSON";
    case Fault::WrongTypes: return "wrong types";
    case Fault::EmptyBody: return "empty body";
    case Fault::Oversized: return "oversized";
    case Fault::Dropped: return "dropped";
    }
    return "?";
}

// Larger than any answer a client should take in (pictures included).
constexpr size_t kOversizedBytes = size_t(48) << 20;
// An answer held back longer than any client waits; a stopped stand-in cuts it short.
constexpr int kSilentMs = 120000;
// How far past its own bound a call may end and still count as bounded.
constexpr long kSlackMs = 4000;
// Time-outs the matrix gives the two pipeline clients in place of their long
// defaults (a minute, a minute and a half per attempt), through their own settings.
constexpr long kPipelineTimeoutMs = 3000;

// What a call did, in a few words for the table, and whether that is what its
// caller relies on.
struct Outcome {
    bool as_specified = false;
    std::string seen;
};

Outcome expect(bool as_specified, std::string seen)
{
    if (seen.size() > 90)
        seen = seen.substr(0, 87) + "...";
    for (char& c : seen)
        if (c == '\n')
            c = ' ';
    return {as_specified, seen};
}

struct Call {
    const char* name;
    long budget_ms; // the call's own bound: its time-outs, attempts and waits
    std::function<Outcome(Fault)> run;
};

// ---------------------------------------------------------------- helpers --

int closed_port() { return StackPorts::free_port(); }

std::string refused_base()
{
    return "http://127.0.0.1:" + std::to_string(closed_port());
}

// The good answer with a member that makes it too large. Spliced in as text:
// the JSON writer takes seconds over 48 MiB in the unoptimised sanitizer
// build, which would make the case measure the test instead of the call.
std::string with_padding(const json& good)
{
    std::string text = good.dump();
    const std::string member = "\"padding\":\"" + std::string(kOversizedBytes, 'a') + "\"";
    text.insert(1, good.empty() ? member : member + ",");
    return text;
}

// The shapes a service's answers take for one call.
struct Shapes {
    json good = json::object();  // a well-formed success
    json error = json::object(); // the service's error body
    int server_status = 503;
    int client_status = 400;
    json wrong_types = json::object(); // well-formed JSON whose members the caller reads have the wrong types
};

StubAnswer answer_for(Fault fault, const Shapes& shapes)
{
    switch (fault) {
    case Fault::TimeOut: return StubAnswer::delayed(kSilentMs, StubAnswer::json(shapes.good.dump()));
    case Fault::ServerError: return StubAnswer::json(shapes.error.dump(), shapes.server_status);
    case Fault::ClientError: return StubAnswer::json(shapes.error.dump(), shapes.client_status);
    case Fault::NotJson: return StubAnswer::text("<html><body>502 Bad Gateway</body></html>", 200);
    case Fault::WrongTypes: return StubAnswer::json(shapes.wrong_types.dump());
    case Fault::EmptyBody: return StubAnswer::json("");
    case Fault::Oversized: return StubAnswer::json(with_padding(shapes.good));
    case Fault::Dropped: return StubAnswer::dropped();
    case Fault::Refused: break;
    }
    return StubAnswer::json(shapes.good.dump());
}

// Makes the route answer with the fault from now on (a later route wins).
void play(StubServer& server, const std::string& method, const std::string& path, Fault fault, const Shapes& shapes)
{
    server.route(method, path, answer_for(fault, shapes));
}

// Answers `answer`, then points `variable` at a closed port: the service goes
// away between one call and the next, so the next call is refused.
StubServer::Handler answer_then_go_away(const std::string& variable, StubAnswer answer)
{
    const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
    return [variable, gone, answer](const RecordedRequest&) {
        Env::set(variable, gone);
        return answer;
    };
}

bool is_transport(Fault fault)
{
    return fault == Fault::Refused || fault == Fault::TimeOut || fault == Fault::Dropped || fault == Fault::Oversized;
}

bool is_status(Fault fault)
{
    return fault == Fault::ServerError || fault == Fault::ClientError;
}

// The first line printed on standard output that starts with `prefix`; empty when none.
std::string printed(const LogCapture& log, const std::string& prefix)
{
    for (const auto& line : log.stdout_lines())
        if (line.rfind(prefix, 0) == 0)
            return line.empty() ? std::string(" ") : line;
    return {};
}

// Runs `work` on a thread of its own, as the application's background work
// runs, while this (the GUI) thread keeps serving its events.
template <typename Work>
auto off_the_gui_thread(Work work) -> decltype(work())
{
    auto done = std::async(std::launch::async, work);
    const bool ended = QTest::qWaitFor(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 600000);
    EXPECT_TRUE(ended) << "the call did not end";
    return done.get();
}

std::string last_box(const DialogRecorder& dialogs)
{
    if (dialogs.messages().empty())
        return {};
    const auto& box = dialogs.messages().back();
    return (box.title + ": " + box.text).toStdString();
}

bool box_is(const DialogRecorder& dialogs, const QString& title, const QString& text_start)
{
    if (dialogs.messages().empty())
        return false;
    const auto& box = dialogs.messages().back();
    return box.title == title && box.text.startsWith(text_start);
}

// ----------------------------------------------------- the product backend --

const Shapes kConfigShapes = [] {
    Shapes s;
    s.good = {{"firebase", {{"apiKey", "from-the-backend"}}}, {"backendBaseUrl", "http://127.0.0.1:9"}};
    // An error page that carries configuration-like JSON must not be merged.
    s.error = {{"firebase", {{"apiKey", "from-an-error-answer"}}}};
    s.client_status = 404;
    s.wrong_types = {{"firebase", "not a map"}, {"spotify", {{"clientId", "from-a-bad-answer"}}}};
    return s;
}();

Outcome run_config(Fault fault)
{
    EnvGuard env;
    LogCapture log;
    BackendStandIn backend;
    env.set("FIREBASE_API_KEY", "before");
    env.set("SPOTIFY_CLIENT_ID", "before");
    const std::string base = fault == Fault::Refused ? refused_base() : backend.base_url();
    env.set("BACKEND_BASE_URL", base);
    if (fault != Fault::Refused)
        play(backend.server(), "GET", "/config/client", fault, kConfigShapes);

    // Before the Qt application exists, so on no GUI thread: the fetch has its full time-out.
    const PublicConfig config = off_the_gui_thread([] { return load_public_config(); });

    const bool unchanged = Env::value("FIREBASE_API_KEY") == "before" && Env::value("SPOTIFY_CLIENT_ID") == "before" &&
                           Env::value("BACKEND_BASE_URL") == base;
    if (fault == Fault::WrongTypes) {
        // The merge stops at the first member it cannot read; nothing before it was written.
        return expect(unchanged && !config.failure.empty(), "merge stopped: " + config.failure);
    }
    bool logged = false;
    std::string line;
    for (const auto& l : log.run_log_lines())
        if (l.rfind("[config] fetch skipped/failed: ", 0) == 0) {
            logged = true;
            line = l;
        }
    return expect(logged && unchanged && config.values.empty(), logged ? line : "no failure line; env changed");
}

// The smoke self-check's probe of the same address: only reachability and
// the status count, the body is not read.
Outcome run_smoke_probe(Fault fault)
{
    EnvGuard env;
    TempDir folder;
    BackendStandIn backend;
    env.set("BACKEND_BASE_URL", fault == Fault::Refused ? refused_base() : backend.base_url());
    if (fault != Fault::Refused)
        play(backend.server(), "GET", "/config/client", fault, kConfigShapes);

    // As --smoke runs it: on the thread of the application object.
    const int status = SmokeCheck::run(folder.path());

    const bool ok_written = std::filesystem::exists(folder.file("smoke.ok"));
    const bool fail_written = std::filesystem::exists(folder.file("smoke.fail"));
    // A body beyond the client's bound is refused rather than buffered to be thrown away.
    const bool passes = fault == Fault::NotJson || fault == Fault::WrongTypes || fault == Fault::EmptyBody;
    if (passes)
        return expect(status == 0 && ok_written && !fail_written && read_file(folder.file("smoke.ok")) == "OK",
                      "smoke.ok: OK");
    const std::string text = fail_written ? read_file(folder.file("smoke.fail")) : std::string();
    // The probe has its own 8 seconds, not the shorter bound of a window's call.
    const bool waited_its_time = fault != Fault::TimeOut || text.find("timed out after 8") != std::string::npos;
    return expect(status == 1 && !ok_written && text.rfind("FAIL: config: ", 0) == 0 && waited_its_time,
                  "smoke.fail: " + text);
}

const Shapes kAssignShapes = [] {
    Shapes s;
    s.good = {{"server_id", "server-a"}, {"api_key", "STABLE_DIFF_KEY_A"}};
    s.error = {{"error", "Assignment service is unavailable"}};
    s.wrong_types = {{"server_id", true}, {"api_key", 7}};
    return s;
}();

Outcome run_assign(Fault fault)
{
    EnvGuard env;
    LogCapture log;
    BackendStandIn backend;
    env.set("SERVER_ASSIGNMENT_URL", fault == Fault::Refused ? refused_base() : backend.base_url());
    if (fault != Fault::Refused)
        play(backend.server(), "POST", "/assignServer", fault, kAssignShapes);

    firebase_config::replace_instances_for_testing(nullptr, nullptr);
    const FirebaseAuth store;
    const auto [server_id, key_slot] = store.assign_server("uid-1");

    std::string line;
    if (is_transport(fault) || fault == Fault::WrongTypes)
        line = printed(log, "Error calling assignServer: ");
    else if (is_status(fault))
        line = printed(log, "Failed to assign server: Assignment service is unavailable");
    else
        line = printed(log, "Server responded with non-JSON content:");
    return expect(!server_id && !key_slot && !line.empty(), line.empty() ? "wrong or no line" : line);
}

Outcome run_release(Fault fault)
{
    EnvGuard env;
    LogCapture log;
    BackendStandIn backend;
    env.set("SERVER_ASSIGNMENT_URL", fault == Fault::Refused ? refused_base() : backend.base_url());
    Shapes shapes;
    shapes.good = {{"success", true}, {"server_id", "server-a"}};
    shapes.error = {{"error", "Count service is unavailable"}};
    shapes.wrong_types = {{"success", "yes"}};
    if (fault != Fault::Refused)
        play(backend.server(), "POST", "/decrementServerUser", fault, shapes);

    release_server_user("uid-1");

    std::string line;
    if (is_transport(fault))
        line = printed(log, "Error calling decrementServerUser: ");
    else if (is_status(fault))
        line = printed(log, "Failed to decrement: ");
    else // status 200 is the release done, whatever the body
        line = printed(log, "Server user count decremented");
    return expect(!line.empty(), line.empty() ? "wrong or no line" : line);
}

// ------------------------------------------------------------ the accounts --

// The account services for the windows: the authentication service played
// by a stand-in that answers every call well until one is made to fail, the
// database stand-in and the backend stand-in, installed as the process-wide
// clients.
struct AccountsServices {
    static constexpr const char* kApiKey = "AIzaMATRIX-web-api-key";
    static constexpr const char* kToolkit = "/identitytoolkit\\.googleapis\\.com/v1/accounts:";
    static constexpr const char* kTokens = "/securetoken\\.googleapis\\.com/v1/token";

    explicit AccountsServices(bool auth_refused = false) : database(DatabaseStandIn::Mode::Emulator, "lumetto-matrix")
    {
        env.set("FIREBASE_AUTH_EMULATOR_HOST",
                auth_refused ? "127.0.0.1:" + std::to_string(closed_port()) : "127.0.0.1:" + std::to_string(auth.port()));
        env.set("FIREBASE_DATABASE_EMULATOR_HOST", database.host());
        env.set("SERVER_ASSIGNMENT_URL", backend.base_url());
        env.set("FIREBASE_API_KEY", kApiKey);
        env.set("STABLE_DIFF_KEY_A", "image-key");
        env.set("LUMETTO_SUPPORT_EMAIL", "help@lumetto.test");
        database.add_index("users", "email");
        database.add_index("users", "user_id");
        auth.route("POST", std::string(kToolkit) + "signUp",
                   StubAnswer::json(R"({"idToken":"id-new","refreshToken":"r-new","localId":"uid-new","email":"n@x.test"})"));
        auth.route("POST", std::string(kToolkit) + "signInWithPassword",
                   StubAnswer::json(R"({"idToken":"id-1","refreshToken":"r-1","localId":"uid-1"})"));
        auth.route("POST", std::string(kToolkit) + "lookup",
                   StubAnswer::json(R"({"users":[{"localId":"uid-1","emailVerified":true}]})"));
        auth.route("POST", std::string(kToolkit) + "sendOobCode", StubAnswer::json(R"({"email":"a@x.test"})"));
        auth.route("POST", kTokens,
                   StubAnswer::json(R"({"id_token":"id-2","refresh_token":"r-2","user_id":"uid-new","expires_in":"3600"})"));
        client = std::make_shared<FirebaseAuthClient>(FirebaseAuthClient::Config{{"apiKey", kApiKey}});
        db = std::make_shared<RealtimeDatabase>(nullptr, "https://lumetto-matrix.firebaseio.com");
        firebase_config::replace_instances_for_testing(client, db);
    }
    ~AccountsServices() { firebase_config::replace_instances_for_testing(nullptr, nullptr); }

    EnvGuard env;
    StubServer auth;
    DatabaseStandIn database;
    BackendStandIn backend;
    std::shared_ptr<FirebaseAuthClient> client;
    std::shared_ptr<RealtimeDatabase> db;
};

// The authentication service's answers; `good` is the call's own success.
Shapes auth_shapes(json good)
{
    Shapes s;
    s.good = std::move(good);
    s.error = {{"error", {{"code", 400}, {"message", "INVALID_LOGIN_CREDENTIALS"}}}};
    s.wrong_types = {{"idToken", 5}, {"localId", json::array()}, {"refreshToken", nullptr}, {"users", "none"},
                     {"id_token", 5}, {"email", 12}};
    return s;
}

const json kSignedIn = {{"idToken", "id-1"}, {"refreshToken", "r-1"}, {"localId", "uid-1"}};

void play_auth(AccountsServices& services, const std::string& path, Fault fault, json good)
{
    if (fault != Fault::Refused)
        play(services.auth, "POST", path, fault, auth_shapes(std::move(good)));
}

// Logs in by e-mail address, as the Login button does.
void press_login(LoginUI& window)
{
    window.email_input->setText("a@x.test");
    window.password_input->setText("pass-word");
    window.login();
}

Outcome run_sign_in(Fault fault)
{
    AccountsServices services(fault == Fault::Refused);
    play_auth(services, std::string(AccountsServices::kToolkit) + "signInWithPassword", fault, kSignedIn);
    DialogRecorder dialogs;
    LoginUI window;
    QSignalSpy logged_in(&window, &LoginUI::login_successful);

    press_login(window);

    return expect(box_is(dialogs, "Login Failed", "Invalid credentials.") && logged_in.isEmpty() &&
                      services.backend.places_of("uid-1") == 0,
                  last_box(dialogs));
}

Outcome run_account_info(Fault fault)
{
    AccountsServices services;
    if (fault == Fault::Refused)
        services.auth.route("POST", std::string(AccountsServices::kToolkit) + "signInWithPassword",
                            answer_then_go_away("FIREBASE_AUTH_EMULATOR_HOST", StubAnswer::json(kSignedIn.dump())));
    play_auth(services, std::string(AccountsServices::kToolkit) + "lookup", fault,
              {{"users", {{{"localId", "uid-1"}, {"emailVerified", true}}}}});
    DialogRecorder dialogs;
    dialogs.answer(QMessageBox::No);
    LoginUI window;
    QSignalSpy logged_in(&window, &LoginUI::login_successful);

    press_login(window);

    // A lookup answer whose users are unreadable says nothing verified.
    const bool shown = fault == Fault::WrongTypes
                           ? box_is(dialogs, "Verify Email", "Your email is not verified yet.")
                           : box_is(dialogs, "Error", "Could not confirm verification status:\n");
    return expect(shown && logged_in.isEmpty(), last_box(dialogs));
}

Outcome run_verification_email(Fault fault)
{
    AccountsServices services;
    const StubAnswer unverified = StubAnswer::json(R"({"users":[{"localId":"uid-1","emailVerified":false}]})");
    if (fault == Fault::Refused)
        services.auth.route("POST", std::string(AccountsServices::kToolkit) + "lookup",
                            answer_then_go_away("FIREBASE_AUTH_EMULATOR_HOST", unverified));
    else
        services.auth.route("POST", std::string(AccountsServices::kToolkit) + "lookup", unverified);
    play_auth(services, std::string(AccountsServices::kToolkit) + "sendOobCode", fault, {{"email", "a@x.test"}});
    DialogRecorder dialogs;
    dialogs.answer(QMessageBox::Yes);
    LoginUI window;

    press_login(window);

    // Sent exactly when the service answered 200.
    const bool answered_200 = fault == Fault::NotJson || fault == Fault::WrongTypes || fault == Fault::EmptyBody;
    const bool shown = answered_200 ? box_is(dialogs, "Sent", "Verification email re-sent.")
                                    : box_is(dialogs, "Error", "Failed to send verification email.");
    return expect(shown, last_box(dialogs));
}

void fill_new_account(CreateAccountUI& window)
{
    window.email_input->setText("n@x.test");
    window.password_input->setText("pass-word");
    window.username_input->setText("newcomer");
}

Outcome run_sign_up(Fault fault)
{
    AccountsServices services(fault == Fault::Refused);
    play_auth(services, std::string(AccountsServices::kToolkit) + "signUp", fault,
              {{"idToken", "id-new"}, {"refreshToken", "r-new"}, {"localId", "uid-new"}, {"email", "n@x.test"}});
    DialogRecorder dialogs;
    CreateAccountUI window;
    QSignalSpy created(&window, &CreateAccountUI::account_created);
    fill_new_account(window);

    window.create_account();

    // No record is written for an account the service did not create.
    const bool no_record = services.database.value_at("users").is_null();
    return expect(box_is(dialogs, "Error", "Failed to create account. Firebase did not return expected credentials.") &&
                      no_record && created.isEmpty(),
                  last_box(dialogs));
}

Outcome run_refresh(Fault fault)
{
    AccountsServices services;
    if (fault == Fault::Refused) // the verification e-mail went out; then the service went away
        services.auth.route("POST", std::string(AccountsServices::kToolkit) + "sendOobCode",
                            answer_then_go_away("FIREBASE_AUTH_EMULATOR_HOST",
                                                StubAnswer::json(R"({"email":"n@x.test"})")));
    play_auth(services, AccountsServices::kTokens, fault,
              {{"id_token", "id-2"}, {"refresh_token", "r-2"}, {"user_id", "uid-new"}, {"expires_in", "3600"}});
    DialogRecorder dialogs;
    dialogs.answer_custom("Check Again");
    CreateAccountUI window;
    QSignalSpy created(&window, &CreateAccountUI::account_created);
    fill_new_account(window);

    window.create_account();

    return expect(box_is(dialogs, "Error", "Verification check failed:\n") && created.isEmpty(), last_box(dialogs));
}

Outcome run_password_reset(Fault fault)
{
    AccountsServices services;
    services.database.set_tree({{"users", {{"uid-1", {{"email", "a@x.test"}, {"user_id", "alice"}}}}}});
    if (fault == Fault::Refused)
        services.env.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    play_auth(services, std::string(AccountsServices::kToolkit) + "sendOobCode", fault, {{"email", "a@x.test"}});
    DialogRecorder dialogs;
    UserProfile profile("uid-1");

    profile.reset_password();

    // A JSON object with status 200 is the service's yes, whatever it holds.
    const bool shown = fault == Fault::WrongTypes ? box_is(dialogs, "Sent", "Password reset email sent to a@x.test.")
                                                  : box_is(dialogs, "Error", "Failed to send reset email: ");
    return expect(shown, last_box(dialogs));
}

// ------------------------------------------------------------ the database --

const Shapes kDatabaseShapes = [] {
    Shapes s;
    s.good = {{"email", "a@x.test"}};
    s.error = {{"error", "Permission denied"}};
    s.server_status = 500;
    s.client_status = 401;
    s.wrong_types = json::array({1, 2, 3});
    return s;
}();

// The database stand-in in emulator mode as the process-wide client.
struct DatabaseServices {
    DatabaseServices() : database(DatabaseStandIn::Mode::Emulator, "lumetto-matrix")
    {
        env.set("FIREBASE_DATABASE_EMULATOR_HOST", database.host());
        database.add_index("users", "email");
        db = std::make_shared<RealtimeDatabase>(nullptr, "https://lumetto-matrix.firebaseio.com");
        firebase_config::replace_instances_for_testing(nullptr, db);
    }
    ~DatabaseServices() { firebase_config::replace_instances_for_testing(nullptr, nullptr); }

    // The fault from now on; a refused one points the client at a closed port.
    // `good` is what the service would answer this call.
    void play_on(const std::string& method, const std::string& path, Fault fault, json good)
    {
        Shapes shapes = kDatabaseShapes;
        shapes.good = std::move(good);
        if (fault == Fault::Refused)
            env.set("FIREBASE_DATABASE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(closed_port()));
        else
            play(database.server(), method, path, fault, shapes);
    }

    EnvGuard env;
    DatabaseStandIn database;
    std::shared_ptr<RealtimeDatabase> db;
};

Outcome run_db_read(Fault fault)
{
    DatabaseServices services;
    services.play_on("GET", "/users/uid-1/player/apple/nowPlaying\\.json", fault,
                     {{"track", {{"id", "12345"}, {"name", "Song"}, {"artist", "Artist"}}}, {"sinceFirstSeenMs", 1000}});
    LogCapture log;
    // The generation loop reads the Apple Music record from its own thread.
    AppleCurrentSongFinder finder("uid-1");
    const auto song = off_the_gui_thread([&finder] { return finder.find_current_song(); });
    const std::string line = printed(log, "[AppleCurrentSongFinder.find_current_song] ");
    return expect(!song && !line.empty(), line.empty() ? "no failure line" : line);
}

Outcome run_db_query(Fault fault)
{
    DatabaseServices services;
    services.play_on("GET", "/users\\.json", fault, json::object());
    LogCapture log;
    FirebaseAuth store;
    const bool unique = store.is_value_unique("email", "a@x.test");
    // A failed check counts as taken; an answer that lists something counts as taken too.
    const std::string line = printed(log, "Error checking uniqueness for email: ");
    const bool reported = fault == Fault::WrongTypes || !line.empty();
    return expect(!unique && reported, fault == Fault::WrongTypes ? "taken (the answer lists something)" : line);
}

Outcome run_db_replace(Fault fault)
{
    AccountsServices services;
    if (fault == Fault::Refused) // the record was read; then the database went away
        services.database.server().route("GET", "/users/uid-1\\.json",
                                         answer_then_go_away("FIREBASE_DATABASE_EMULATOR_HOST", StubAnswer::json("null")));
    else
        play(services.database.server(), "PUT", "/users/uid-1\\.json", fault, [] {
            Shapes shapes = kDatabaseShapes;
            shapes.good = {{"email", "a@x.test"}, {"first_name", ""}, {"last_name", ""}, {"username", ""}};
            return shapes;
        }());
    LogCapture log;
    FirebaseAuth store;
    // Signs in, finds no record and writes the default one.
    const auto uid = store.login_user("a@x.test", "pass-word");
    if (fault == Fault::WrongTypes) // the service said 200: the record is written
        return expect(uid && *uid == "uid-1", "written (status 200)");
    const std::string line = printed(log, "Error logging in user:");
    return expect(!uid && !line.empty() && services.database.value_at("users/uid-1").is_null(),
                  line.empty() ? "no failure line" : line);
}

Outcome run_db_merge(Fault fault)
{
    DatabaseServices services;
    services.database.set_tree({{"users", {{"uid-1", {{"email", "a@x.test"}, {"first_name", "Old"}}}}}});
    DialogRecorder dialogs;
    UserProfile profile("uid-1");
    services.play_on("PATCH", "/users/uid-1\\.json", fault,
                     {{"first_name", "New"}, {"last_name", ""}, {"user_id", ""}, {"age", nullptr}});
    profile.first_name_input->setText("New");

    profile.save_changes();

    const bool kept = services.database.value_at("users/uid-1/first_name") == "Old";
    if (fault == Fault::WrongTypes)
        return expect(box_is(dialogs, "Success", "Profile updated successfully."), last_box(dialogs));
    return expect(box_is(dialogs, "Error", "Failed to update profile: ") && kept, last_box(dialogs));
}

Outcome run_db_delete(Fault fault)
{
    DatabaseServices services;
    services.database.set_tree({{"users", {{"uid-1", {{"appleMusic", {{"userToken", "t"}}}}}}}});
    services.play_on("DELETE", "/users/uid-1/appleMusic\\.json", fault, json::object());
    const DbResult removed = services.db->reference("users/uid-1/appleMusic").remove();
    if (fault == Fault::WrongTypes)
        return expect(removed.ok(), "done (status 200)");
    return expect(!removed.ok() && !removed.error.empty() && removed.value.is_null(), removed.error);
}

Outcome run_token_grant(Fault fault)
{
    DatabaseTestRig rig;
    EnvGuard env;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    rig.database.set_tree({{"users", {{"uid-1", {{"email", "a@x.test"}}}}}});
    Shapes shapes;
    shapes.good = {{"access_token", "ya29.matrix"}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    shapes.error = {{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}};
    shapes.wrong_types = {{"access_token", 42}, {"expires_in", "soon"}};
    json account = rig.service_account_json(DatabaseTestRig::kClientEmail);
    if (fault == Fault::Refused)
        account["token_uri"] = refused_base() + "/token";
    else
        play(rig.tokens.server(), "POST", "/token", fault, shapes);
    const auto credentials = rig.credentials(account);
    const auto db = std::make_shared<RealtimeDatabase>(credentials, rig.database.base_url());

    // The first database call of the process asks for the grant, here from a background thread.
    const DbResult read = off_the_gui_thread([&db] { return db->get("users/uid-1"); });

    const bool nothing_reached_the_database = rig.database.server().requests().empty();
    return expect(!read.ok() && !read.error.empty() && nothing_reached_the_database, read.error);
}

// ------------------------------------------------------------ the pipeline --

Outcome run_chat(Fault fault)
{
    EnvGuard env;
    ChatStandIn chat;
    env.set("OPENAI_BASE_URL", fault == Fault::Refused ? refused_base() + "/v1" : chat.base_url());
    switch (fault) {
    case Fault::Refused: break;
    case Fault::TimeOut: chat.fail_always(ChatStandIn::Fault::Delay, kSilentMs); break;
    case Fault::ServerError: chat.fail_always(ChatStandIn::Fault::Status, 500); break;
    case Fault::ClientError: chat.fail_always(ChatStandIn::Fault::Status, 400); break;
    case Fault::NotJson: chat.fail_always(ChatStandIn::Fault::NotJson); break;
    case Fault::WrongTypes: chat.fail_always(ChatStandIn::Fault::ContentNotString); break;
    case Fault::EmptyBody: chat.fail_always(ChatStandIn::Fault::EmptyBody); break;
    case Fault::Oversized: chat.fail_always(ChatStandIn::Fault::Oversized); break;
    case Fault::Dropped: chat.fail_always(ChatStandIn::Fault::Drop); break;
    }
    LogCapture log;
    GptHandler writer(std::string("sk-matrix-chat-key"), kPipelineTimeoutMs);
    const auto mood = off_the_gui_thread([&writer] { return writer.findMood("Song", "Artist"); });
    const std::string line = printed(log, "Error generating mood prompt: ");
    return expect(!mood && !line.empty(), line.empty() ? "no failure line" : line);
}

Outcome run_text_to_image(Fault fault)
{
    EnvGuard env;
    Text2ImgStandIn images;
    env.set("STABLE_DIFF_BASE_URL", fault == Fault::Refused ? refused_base() : images.base_url());
    env.set("LUMETTO_MATRIX_SD_KEY", "sd-matrix-key");
    switch (fault) {
    case Fault::Refused: break;
    case Fault::TimeOut: images.fail_always(Text2ImgStandIn::Fault::Delay, kSilentMs); break;
    case Fault::ServerError: images.fail_always(Text2ImgStandIn::Fault::Status, 500); break;
    case Fault::ClientError: images.fail_always(Text2ImgStandIn::Fault::Status, 400); break;
    case Fault::NotJson: images.fail_always(Text2ImgStandIn::Fault::NotJson); break;
    case Fault::WrongTypes: images.fail_always(Text2ImgStandIn::Fault::WrongTypes); break;
    case Fault::EmptyBody: images.fail_always(Text2ImgStandIn::Fault::EmptyBody); break;
    case Fault::Oversized: images.fail_always(Text2ImgStandIn::Fault::Oversized); break;
    case Fault::Dropped: images.fail_always(Text2ImgStandIn::Fault::Drop); break;
    }
    LogCapture log;
    // The retry waits (1, 2, 4 s) run on a manual clock; the attempts are real.
    GenerationHandler client("LUMETTO_MATRIX_SD_KEY", std::make_shared<ManualTimeSource>());
    client.set_request_timeout_ms(kPipelineTimeoutMs);
    const auto address = off_the_gui_thread([&client] { return client.create_ai("a lighthouse in a storm"); });
    size_t attempts = 0;
    for (const auto& line : log.stdout_lines())
        attempts += line.rfind("Error generating image on attempt ", 0) == 0;
    for (const auto& line : log.diagnostic_lines())
        attempts += line.find("No image URL found in response. Attempt ") != std::string::npos;
    const std::string last = printed(log, "Error generating image on attempt 3: ");
    return expect(!address && attempts == 3,
                  std::to_string(attempts) + " attempts; " + (last.empty() ? "no URL in the answers" : last));
}

// A real picture that decodes within the display's size limits, whose file
// is larger than any picture answer should be: noise, stored uncompressed.
std::string oversized_picture()
{
    QImage noise(4100, 4100, QImage::Format_RGB888);
    std::uint32_t state = 12345;
    for (int y = 0; y < noise.height(); ++y) {
        uchar* line = noise.scanLine(y);
        for (int x = 0; x < noise.width() * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            line[x] = static_cast<uchar>(state >> 24);
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG", 100);
    return png.toStdString();
}

Outcome run_picture_download(Fault fault)
{
    Text2ImgStandIn images;
    Shapes shapes;
    StubAnswer answer;
    const std::string path = R"(/images/(\d+)\.png)";
    switch (fault) {
    case Fault::NotJson: answer = StubAnswer::text("<html><body>not a picture</body></html>"); break;
    case Fault::WrongTypes: // a picture cut off after its header
        answer.body = Text2ImgStandIn::png_picture(64, 45, 1).substr(0, 60);
        answer.content_type = "image/png";
        break;
    case Fault::Oversized:
        answer.body = oversized_picture();
        answer.content_type = "image/png";
        break;
    default: answer = answer_for(fault, shapes);
    }
    if (fault != Fault::Refused)
        images.server().route("GET", path, answer);
    const std::string url =
        fault == Fault::Refused ? refused_base() + "/images/1.png" : images.base_url() + "/images/1.png";

    LogCapture log;
    QLabel label("No Image");
    QPushButton previous("Previous");
    QPushButton next("Next");
    ImageManager manager(&label, &previous, &next);
    QSignalSpy failed(&manager, &ImageManager::fetch_failed);
    QSignalSpy arrived(&manager, &ImageManager::picture_arrived);
    manager.fetch_and_display_image(std::vector<std::string>{url});
    const bool ended = QTest::qWaitFor([&] { return !failed.isEmpty() || !arrived.isEmpty(); },
                                       ImageManager::kFetchTimeoutMs + 10000);

    const std::string line = printed(log, "Error downloading image: ");
    return expect(ended && failed.size() == 1 && arrived.isEmpty() && manager.history_size() == 0 && label.text() == "No Image",
                  line.empty() ? "no failure line" : line);
}

// ------------------------------------------------------------------ Spotify --

// Plays the user's browser during a login: asks the Accounts stand-in for the
// consent page (wherever the application sent it) and follows the redirect
// back to the application's listener.
class MatrixBrowser : public QObject {
    Q_OBJECT

public:
    explicit MatrixBrowser(std::string accounts_base) : accounts_base_(std::move(accounts_base)) {}

public slots:
    void open(const QUrl& url)
    {
        const std::string consent = accounts_base_ + url.path().toStdString() + "?" + url.query(QUrl::FullyEncoded).toStdString();
        const HttpResponse page = HttpClient::get(consent, 5000);
        const std::string location = page.header("Location");
        if (page.status == 302 && !location.empty())
            HttpClient::get(location, 30000);
    }

private:
    std::string accounts_base_;
};

struct SpotifyServices {
    static constexpr const char* kSecret = "spotify-matrix-secret";

    SpotifyServices()
        : redirect_uri("http://127.0.0.1:" + std::to_string(closed_port()) + "/callback"),
          spotify("client-matrix", kSecret, redirect_uri), browser(spotify.accounts_base_url())
    {
        env.set("HOME", home.path());
        env.set("SPOTIFY_CLIENT_ID", "client-matrix");
        env.set("SPOTIFY_CLIENT_SECRET", kSecret);
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        env.set("LUMETTO_SUPPORT_EMAIL", "help@lumetto.test");
        QDesktopServices::setUrlHandler("http", &browser, "open");
        spotify.play(SpotifyStandIn::track("t1", "Song - Live", 215400), 61000);
    }
    ~SpotifyServices() { QDesktopServices::unsetUrlHandler("http"); }

    // The login as the platform manager runs it: on a background thread.
    SpotifyAuthResult login(SpotifyPKCEAuth& auth)
    {
        return off_the_gui_thread([&auth] { return auth.authenticate(); });
    }
    bool cache_written() const { return std::filesystem::exists(home.file(".spotify_cache")); }

    TempDir home;
    EnvGuard env;
    std::string redirect_uri;
    SpotifyStandIn spotify;
    MatrixBrowser browser;
};

Outcome run_spotify_accounts(Fault fault)
{
    SpotifyServices services;
    Shapes shapes;
    shapes.good = {{"access_token", "BQ-matrix"}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    shapes.error = {{"error", "invalid_grant"}, {"error_description", "Invalid authorization code"}};
    shapes.server_status = 500;
    shapes.wrong_types = {{"access_token", 42}, {"token_type", 1}};
    if (fault == Fault::Refused) // the consent page answered; the token endpoint does not
        services.env.set("SPOTIFY_ACCOUNTS_BASE_URL", refused_base());
    else
        play(services.spotify.accounts(), "POST", "/api/token", fault, shapes);
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = services.login(auth);

    std::string expected;
    if (is_transport(fault))
        expected = "Could not reach the Spotify Accounts service: ";
    else if (is_status(fault))
        expected = SpotifyPKCEAuth::denied_message();
    else
        expected = "Spotify authentication failed. No token returned.";
    return expect(!result.client && result.error.message.rfind(expected, 0) == 0 && !services.cache_written() &&
                      !auth.client(),
                  result.error.message);
}

// The Web API's answers; `good` is the call's own success (a player command's
// is empty: 204).
Shapes web_api_shapes(json good)
{
    Shapes s;
    s.good = std::move(good);
    s.error = {{"error", {{"status", 503}, {"message", "Service unavailable"}}}};
    s.client_status = 401;
    s.wrong_types = {{"currently_playing_type", 5}, {"is_playing", "yes"},     {"item", "a track"},
                     {"progress_ms", "61"},         {"audio_features", "none"}, {"items", {{"a", 1}}},
                     {"display_name", 7}};
    return s;
}

json playing_now()
{
    return {{"currently_playing_type", "track"},
            {"progress_ms", 61000},
            {"is_playing", true},
            {"item", SpotifyStandIn::track("t1", "Song", 215400)}};
}

// Refused: the Web API stand-in stops listening.
void play_web_api(SpotifyServices& services, const std::string& method, const std::string& path, Fault fault,
                  json good = json::object())
{
    if (fault == Fault::Refused)
        services.spotify.api().stop();
    else
        play(services.spotify.api(), method, path, fault, web_api_shapes(std::move(good)));
}

// The Spotify source as the generation loop calls it, from its own thread.
Outcome run_currently_playing(Fault fault)
{
    SpotifyServices services;
    auto api = std::make_shared<SpotifyWebApi>(services.spotify.issue_token());
    play_web_api(services, "GET", "/v1/me/player/currently-playing", fault, playing_now());
    LogCapture log;
    CurrentSongFinder finder(api);
    const auto song = off_the_gui_thread([&finder] { return finder.find_current_song(); });
    const auto context = off_the_gui_thread([&finder] { return finder.get_time_context(); });
    const bool zeros = context.at("elapsed_time") == 0 && context.at("song_length") == 0;
    if (fault == Fault::EmptyBody) // an empty answer is nothing playing
        return expect(!song && zeros && log.stdout_lines().empty(), "nothing playing, zeros, no line");
    const std::string line = is_status(fault) ? printed(log, "Error retrieving data from Spotify API: ")
                                              : printed(log, "An unexpected error occurred: ");
    const bool context_line = !printed(log, "Error retrieving time context: ").empty();
    return expect(!song && zeros && !line.empty() && context_line, line.empty() ? "wrong or no line" : line);
}

// The playback controls on the GUI thread: one control, with the Web API
// failing under it; the widget keeps what it showed.
Outcome run_control(Fault fault, const std::string& method, const std::string& path, const char* slot,
                    const std::string& prefix, json good = json::object())
{
    SpotifyServices services;
    auto api = std::make_shared<SpotifyWebApi>(services.spotify.issue_token());
    PlaybackControlsManager controls(nullptr, api);
    controls.activate_updates();
    controls.timer()->stop(); // the test drives the ticks
    play_web_api(services, method, path, fault, std::move(good));
    LogCapture log;

    QMetaObject::invokeMethod(&controls, slot, Qt::DirectConnection);
    if (std::string(slot) == "slider_pressed")
        QMetaObject::invokeMethod(&controls, "slider_released", Qt::DirectConnection);

    const bool unchanged = controls.play_button()->isEnabled() && !controls.pause_button()->isEnabled() &&
                           controls.slider()->maximum() == 100 && controls.current_time_label()->text() == "0:00" &&
                           !controls.seeking();
    const std::string line = printed(log, prefix);
    // A command answered 200 with an empty or JSON body is done: the play
    // button then swaps with pause, as it should.
    const bool done = fault == Fault::WrongTypes || fault == Fault::EmptyBody;
    if (done && std::string(slot) == "play")
        return expect(controls.pause_button()->isEnabled() && line.empty(), "done (status 200)");
    if (done && std::string(slot) == "update_progress" && fault == Fault::EmptyBody)
        return expect(unchanged && line.empty(), "nothing playing: display kept");
    if (done && std::string(slot) != "update_progress")
        return expect(unchanged && line.empty(), "done (status 200)");
    return expect(unchanged && !line.empty(), line.empty() ? "no failure line" : line);
}

Outcome run_volume(Fault fault)
{
    SpotifyServices services;
    SpotifyPKCEAuth auth;
    const SpotifyAuthResult login = services.login(auth);
    if (!login.ok())
        return expect(false, "the login before the command failed: " + login.error.message);
    play_web_api(services, "PUT", "/v1/me/player/volume", fault);
    LogCapture log;
    auth.set_volume(55);
    if (fault == Fault::WrongTypes || fault == Fault::EmptyBody)
        return expect(!printed(log, "Volume set to 55%.").empty(), "done (status 200)");
    const std::string line = printed(log, "Error setting volume: ");
    return expect(!line.empty(), line.empty() ? "no failure line" : line);
}

Outcome run_profile(Fault fault)
{
    SpotifyServices services;
    play_web_api(services, "GET", "/v1/me", fault, {{"display_name", "Matrix"}, {"id", "matrix-user"}});
    SpotifyPKCEAuth auth;
    LogCapture log;
    const SpotifyAuthResult result = services.login(auth);
    // The profile is only kept, never read field by field: any JSON object,
    // or none at all, is a profile (the platform manager then names the
    // user "Unknown User").
    if (fault == Fault::WrongTypes || fault == Fault::EmptyBody)
        return expect(result.ok(), "logged in (status 200)");
    const bool kind_right = is_status(fault) ? result.error.kind == SpotifyError::Kind::WebApi &&
                                                   result.error.http_status == (fault == Fault::ServerError ? 503 : 401)
                                             : result.error.kind != SpotifyError::Kind::None;
    return expect(!result.client && kind_right && !auth.client() &&
                      printed(log, "Spotify authenticated successfully.").empty(),
                  result.error.message);
}

Outcome run_audio_features(Fault fault)
{
    SpotifyServices services;
    auto api = std::make_shared<SpotifyWebApi>(services.spotify.issue_token());
    play_web_api(services, "GET", "/v1/audio-features", fault, {{"audio_features", {{{"id", "t1"}, {"energy", 0.5}}}}});
    LogCapture log;
    CurrentSongFinder finder(api);
    const auto features = off_the_gui_thread([&finder] { return finder.get_current_track_audio_features(); });
    // Refused: the first request (what is playing) already fails; the line is the same.
    const std::string line = printed(log, "An error occurred: ");
    return expect(!features && !line.empty(), line.empty() ? "no failure line" : line);
}

Outcome run_top_items(Fault fault, const std::string& kind)
{
    SpotifyServices services;
    auto api = std::make_shared<SpotifyWebApi>(services.spotify.issue_token());
    play_web_api(services, "GET", "/v1/me/top/" + kind, fault, {{"items", json::array()}});
    LogCapture log;
    CurrentSongFinder finder(api);
    const auto items = off_the_gui_thread([&finder, &kind] {
        return kind == "artists" ? finder.current_user_top_artists() : finder.current_user_top_tracks();
    });
    const std::string line = is_status(fault) ? printed(log, "Error retrieving top " + kind + " from Spotify API: ")
                                              : printed(log, "An unexpected error occurred: ");
    return expect(!items && !line.empty(), line.empty() ? "wrong or no line" : line);
}

// ------------------------------------------------------------------ the table --

// Bounds: the call's time-out, its attempts and retry waits, and for a window
// the bound of one user action.
constexpr long kWindowActionMs = 10000;
constexpr long kGuiCallMs = 5000;

const std::vector<Call>& calls()
{
    static const std::vector<Call> table = {
        {"configuration", 8000, run_config},
        {"smoke probe", 8000, run_smoke_probe},
        {"server assignment", FirebaseAuth::kBackendTimeoutMs, run_assign},
        {"server release", FirebaseAuth::kBackendTimeoutMs, run_release},
        {"auth sign-up", kWindowActionMs, run_sign_up},
        {"auth sign-in", kWindowActionMs, run_sign_in},
        {"auth account info", kWindowActionMs, run_account_info},
        {"auth token refresh", kWindowActionMs, run_refresh},
        {"auth password reset", kWindowActionMs, run_password_reset},
        {"auth verification e-mail", kWindowActionMs, run_verification_email},
        {"database read", RealtimeDatabase::kTimeoutMs, run_db_read},
        {"database query", kGuiCallMs, run_db_query},
        {"database replace", kWindowActionMs, run_db_replace},
        {"database merge", kWindowActionMs, run_db_merge},
        {"database delete", kGuiCallMs, run_db_delete},
        {"token grant", ServiceAccountCredentials::kTimeoutMs, run_token_grant},
        {"chat", kPipelineTimeoutMs, run_chat},
        {"text-to-image", 3 * kPipelineTimeoutMs, run_text_to_image},
        {"picture download", ImageManager::kFetchTimeoutMs, run_picture_download},
        {"Spotify accounts", 20000, run_spotify_accounts},
        {"Web API currently playing", 2 * 10000, run_currently_playing},
        {"Web API playback state", kGuiCallMs,
         [](Fault f) { return run_control(f, "GET", "/v1/me/player", "update_progress", "[PlaybackControls] update_progress error: ", playing_now()); }},
        {"Web API play", kGuiCallMs,
         [](Fault f) { return run_control(f, "PUT", "/v1/me/player/play", "play", "[PlaybackControls] play error: "); }},
        {"Web API pause", kGuiCallMs,
         [](Fault f) { return run_control(f, "PUT", "/v1/me/player/pause", "pause", "[PlaybackControls] pause error: "); }},
        {"Web API next", kGuiCallMs,
         [](Fault f) { return run_control(f, "POST", "/v1/me/player/next", "next_track", "[PlaybackControls] next error: "); }},
        {"Web API previous", kGuiCallMs,
         [](Fault f) { return run_control(f, "POST", "/v1/me/player/previous", "previous_track", "[PlaybackControls] prev error: "); }},
        {"Web API seek", kGuiCallMs,
         [](Fault f) { return run_control(f, "PUT", "/v1/me/player/seek", "slider_pressed", "[PlaybackControls] seek error: "); }},
        {"Web API volume", 10000, run_volume},
        {"Web API profile", 10000, run_profile},
        {"Web API audio features", 2 * 10000, run_audio_features},
        {"Web API top artists", 10000, [](Fault f) { return run_top_items(f, "artists"); }},
        {"Web API top tracks", 10000, [](Fault f) { return run_top_items(f, "tracks"); }},
    };
    return table;
}

struct Result {
    std::string call;
    Fault fault;
    Outcome outcome;
    double seconds;
    bool bounded;
};

std::mutex results_mutex;
std::vector<Result> results;

// Prints the table of every row run in this process (all of them when the
// program is run directly, one per process under ctest).
class MatrixTable : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(results_mutex);
        if (results.size() < 2)
            return;
        std::printf("\n| call | fault | s | outcome |\n|---|---|---|---|\n");
        for (const Result& r : results)
            std::printf("| %s | %s | %.1f | %s%s%s |\n", r.call.c_str(), fault_name(r.fault), r.seconds,
                        r.outcome.as_specified ? "" : "NOT AS SPECIFIED: ", r.bounded ? "" : "OVER ITS BOUND: ",
                        r.outcome.seen.c_str());
    }
};
const auto* const kTable = ::testing::AddGlobalTestEnvironment(new MatrixTable);

using Row = std::tuple<size_t, Fault>;

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsBoundedWithItsOutcomeAndNothingHalfWritten)
{
    const auto [index, fault] = GetParam();
    const Call& call = calls().at(index);
    const auto started = Clock::now();
    const Outcome outcome = call.run(fault);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool bounded = seconds * 1000 <= call.budget_ms + kSlackMs;
    {
        std::lock_guard<std::mutex> lock(results_mutex);
        results.push_back({call.name, fault, outcome, seconds, bounded});
    }
    EXPECT_TRUE(outcome.as_specified) << call.name << " / " << fault_name(fault) << ": " << outcome.seen;
    EXPECT_TRUE(bounded) << call.name << " / " << fault_name(fault) << " took " << seconds << " s, bound "
                         << (call.budget_ms + kSlackMs) / 1000.0 << " s";
}

std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = std::string(calls().at(std::get<0>(info.param)).name) + "_" + fault_name(std::get<1>(info.param));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, calls().size()), ::testing::ValuesIn(kFaults)),
                         row_name);

} // namespace

#include "FaultMatrix_test.moc"
