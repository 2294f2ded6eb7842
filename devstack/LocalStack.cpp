#include "LocalStack.h"

#include "AppleKeyFile.h"
#include "AuthEmulatorProcess.h"
#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "DatabaseStandIn.h"
#include "DemoSong.h"
#include "ProductSiteStandIn.h"
#include "ServiceAccountFile.h"
#include "SpotifyStandIn.h"
#include "Text2ImgStandIn.h"
#include "TokenEndpointStandIn.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kProject = "demo-lumetto";
const char* const kSpotifyClientId = "lumetto-local";
const char* const kKeySlot = "STABLE_DIFF_KEY_A";
const char* const kServerId = "server-a";

std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string out;
    for (const unsigned char c : raw) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// UTC, ISO 8601 with a six-digit fraction of a second and a trailing Z.
std::string utc_now()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros % 1000000));
    return std::string(text) + fraction;
}

bool listening(const StubServer& server, int wanted) { return server.port() > 0 && (wanted == 0 || server.port() == wanted); }

} // namespace

LocalStack::LocalStack(Options options) : options_(std::move(options)) {}

LocalStack::~LocalStack()
{
    stop();
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

int LocalStack::emulator_pid() const { return emulator_ ? emulator_->pid() : 0; }

std::vector<AuthEmulatorProcess::Mail> LocalStack::outbox() const
{
    return emulator_ ? emulator_->outbox() : std::vector<AuthEmulatorProcess::Mail>{};
}

std::string LocalStack::url(const std::string& service) const
{
    return "http://127.0.0.1:" + std::to_string(options_.ports.port(service));
}

bool LocalStack::take_state_folder(std::string* error)
{
    std::error_code ec;
    fs::create_directories(options_.state_dir, ec);
    if (ec) {
        *error = "cannot create the state folder " + options_.state_dir + ": " + ec.message();
        return false;
    }
    options_.state_dir = fs::canonical(options_.state_dir, ec).string();
    lock_fd_ = ::open((options_.state_dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "another local stack is running with the state folder " + options_.state_dir +
                 "; stop it first (Ctrl-C in its terminal)";
        return false;
    }
    return true;
}

bool LocalStack::start(std::string* error)
{
    std::vector<std::string> taken = options_.ports.taken();
    if (!taken.empty()) {
        std::string message;
        for (const std::string& name : taken)
            message += (message.empty() ? "" : "; ") + std::string("port ") + std::to_string(options_.ports.port(name)) +
                       " (" + StackPorts::title(name) + ") is already in use";
        *error = message + ". Stop the program that holds it, or move the stack with --port-base N or --port NAME=N";
        return false;
    }
    if (!take_state_folder(error))
        return false;
    const bool auth_port_picked_free = options_.ports.port("auth") == 0;
    options_.ports.pick_free_ports();

    emulator_ = std::make_unique<AuthEmulatorProcess>(options_.firebase_executable, options_.state_dir + "/auth-emulator",
                                                      options_.ports.port("auth"));
    if (auth_port_picked_free)
        emulator_->let_port_move();
    if (!emulator_->start(error) || !start_stand_ins(error)) {
        stop();
        return false;
    }
    std::string library_error;
    if (!DemoSong::install(library_dir(), &library_error)) {
        *error = "cannot prepare the music library: " + library_error;
        stop();
        return false;
    }
    write_state(false);
    return true;
}

bool LocalStack::start_stand_ins(std::string* error)
{
    const StackPorts& ports = options_.ports;
    auto bound = [&](const StubServer& server, const std::string& name) {
        if (listening(server, ports.port(name)))
            return true;
        *error = "port " + std::to_string(ports.port(name)) + " (" + StackPorts::title(name) + ") is already in use";
        return false;
    };

    const std::optional<ServiceAccountFile::Account> account =
        ServiceAccountFile::ensure(service_account_path(), kProject, url("token") + "/token", error);
    if (!account)
        return false;
    token_ = std::make_unique<TokenEndpointStandIn>(account->public_key_pem, account->client_email, ports.port("token"));
    if (!bound(token_->server(), "token"))
        return false;

    database_ = std::make_unique<DatabaseStandIn>(DatabaseStandIn::Mode::AccessToken, kProject, ports.port("database"));
    if (!bound(database_->server(), "database"))
        return false;
    TokenEndpointStandIn* token = token_.get();
    database_->set_token_validator([token](const std::string& access) { return token->is_valid(access); });
    database_->add_index("users", "email");
    database_->add_index("users", "user_id");

    chat_key_ = "sk-local-" + random_hex(16);
    picture_key_ = "sd-local-" + random_hex(16);
    spotify_secret_ = random_hex(16);

    chat_ = std::make_unique<ChatStandIn>(ports.port("chat"));
    if (!bound(chat_->server(), "chat"))
        return false;
    chat_->set_expected_key(chat_key_);

    pictures_ = std::make_unique<Text2ImgStandIn>(ports.port("text2img"));
    if (!bound(pictures_->server(), "text2img"))
        return false;
    pictures_->set_expected_key(picture_key_);

    const std::string redirect = "http://127.0.0.1:" + std::to_string(ports.port("redirect")) + "/callback";
    spotify_ = std::make_unique<SpotifyStandIn>(kSpotifyClientId, spotify_secret_, redirect, ports.port("spotify-accounts"),
                                                ports.port("spotify-api"));
    if (!bound(spotify_->accounts(), "spotify-accounts") || !bound(spotify_->api(), "spotify-api"))
        return false;
    spotify_->set_consent_page(true);
    spotify_->set_profile({{"display_name", "Demo Listener"}, {"email", options_.demo_email}, {"id", "demo-listener"}});
    spotify_->play_list(SpotifyStandIn::demo_tracks());

    if (!AppleKeyFile::ensure(apple_key_path(), error))
        return false;
    site_ = std::make_unique<ProductSiteStandIn>(ports.port("site"), database_.get());
    if (!bound(site_->server(), "site"))
        return false;

    backend_ = std::make_unique<BackendStandIn>(ports.port("backend"));
    if (!bound(backend_->server(), "backend"))
        return false;
    backend_->set_servers({{kServerId, kKeySlot, 100}});
    backend_->set_client_config(client_config());
    // What the stand-ins have seen, for whoever checks a running stack.
    ChatStandIn* chat = chat_.get();
    Text2ImgStandIn* pictures = pictures_.get();
    backend_->server().route("GET", "/_localstack/traffic", [chat, pictures](const RecordedRequest&) {
        size_t served = 0;
        for (const RecordedRequest& request : pictures->server().requests())
            served += request.method == "GET" && request.path.rfind("/images/", 0) == 0 ? 1 : 0;
        json prompts = json::array();
        for (const std::string& body : pictures->received_bodies()) {
            const json parsed = json::parse(body, nullptr, false);
            if (parsed.is_object() && parsed.contains("prompt") && parsed["prompt"].is_string())
                prompts.push_back(parsed["prompt"]);
        }
        return StubAnswer::json(json{{"chat_requests", chat->chat_count()},
                                     {"picture_requests", pictures->generation_count()},
                                     {"pictures_served", served},
                                     {"prompts", prompts}}
                                    .dump(-1, ' ', false, json::error_handler_t::replace));
    });
    return true;
}

std::string LocalStack::client_config() const
{
    const json config = {
        {"firebase",
         {{"apiKey", "local-stack-web-key"},
          {"projectId", kProject},
          {"authDomain", std::string(kProject) + ".firebaseapp.com"},
          {"storageBucket", std::string(kProject) + ".appspot.com"},
          {"messagingSenderId", "100000000001"},
          {"appId", "1:100000000001:web:local"}}},
        {"spotify",
         {{"clientId", kSpotifyClientId},
          {"redirectUrl", "http://127.0.0.1:" + std::to_string(options_.ports.port("redirect")) + "/callback"}}},
        {"backendBaseUrl", url("backend")},
    };
    return config.dump();
}

bool LocalStack::finish_start(const std::atomic<bool>& cancel, std::string* error)
{
    if (!emulator_ || !emulator_->wait_ready(cancel, options_.emulator_timeout_s, error))
        return false;
    // It may have moved from a free port that someone else took meanwhile.
    options_.ports.set("auth", emulator_->port());
    if (!create_demo_account(error))
        return false;
    write_state(true);
    return true;
}

bool LocalStack::create_demo_account(std::string* error)
{
    std::string why;
    const std::optional<std::string> uid = emulator_->create_verified_account(options_.demo_email, options_.demo_password, &why);
    if (!uid) {
        *error = "cannot create the demo account: " + why;
        return false;
    }
    database_->put("users/" + *uid, {{"email", options_.demo_email},
                                     {"user_id", "demo"},
                                     {"first_name", "Demo"},
                                     {"last_name", "Listener"},
                                     {"username", ""},
                                     {"server_id", kServerId},
                                     {"info", {{"termsAccepted", true}, {"termsAcceptedAt", utc_now()}}}});
    return true;
}

void LocalStack::stop()
{
    // The emulator first: it takes longest to end. The stand-ins follow, the
    // database before the token endpoint whose tokens it checks.
    if (emulator_)
        emulator_->stop();
    emulator_.reset();
    backend_.reset();
    site_.reset();
    spotify_.reset();
    pictures_.reset();
    chat_.reset();
    database_.reset();
    token_.reset();
    std::error_code ec;
    if (lock_fd_ >= 0)
        fs::remove(state_file(), ec);
}

std::vector<std::string> LocalStack::app_environment() const
{
    return {
        "BACKEND_BASE_URL=" + url("backend"),
        "SERVER_ASSIGNMENT_URL=" + url("backend"),
        "STABLE_DIFF_BASE_URL=" + url("text2img"),
        "OPENAI_BASE_URL=" + url("chat") + "/v1",
        "SPOTIFY_ACCOUNTS_BASE_URL=" + url("spotify-accounts"),
        "SPOTIFY_API_BASE_URL=" + url("spotify-api") + "/v1",
        "LUMETTO_PRODUCT_SITE_URL=" + url("site"),
        "LUMETTO_DOWNLOAD_URL=" + url("site") + "/download",
        // Plain http to this machine: the application sends the access
        // token there only when its own environment names the address.
        "FIREBASE_DATABASE_URL=" + url("database"),
        "FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:" + std::to_string(options_.ports.port("auth")),
        "FIREBASE_SERVICE_ACCOUNT_PATH=" + service_account_path(),
        "FIREBASE_SERVICE_ACCOUNT_ABS=" + service_account_path(),
        "CHAT_GPT_KEY=" + chat_key_,
        "Gpt_ID=local-stack",
        std::string(kKeySlot) + "=" + picture_key_,
        "SPOTIFY_CLIENT_SECRET=" + spotify_secret_,
        // The application signs its Apple Music developer token with the
        // stack's key; only the stand-ins see the token.
        "APPLE_TEAM_ID=LUMETTOLCL",
        "APPLE_KEY_ID=LOCALKEY01",
        "APPLE_MEDIA_ID=media.example.lumetto.local",
        "APPLE_PRIVATE_KEY_PATH=" + apple_key_path(),
        "LUMETTO_LIBRARY_DIR=" + library_dir(),
        "LUMETTO_DEMO_EMAIL=" + options_.demo_email,
    };
}

// The stack's database speaks the service-account protocol; an emulator
// address left in the user's environment would lead the application past it.
std::vector<std::string> LocalStack::variables_not_inherited() { return {"FIREBASE_DATABASE_EMULATOR_HOST"}; }

void LocalStack::write_state(bool ready) const
{
    json ports = json::object();
    for (const StackPorts::Service& service : StackPorts::services())
        ports[service.name] = options_.ports.port(service.name);
    const json state = {{"pid", static_cast<long long>(::getpid())},
                        {"ready", ready},
                        {"ports", ports},
                        {"emulator_pid", emulator_pid()},
                        {"demo_email", options_.demo_email},
                        {"library_dir", library_dir()},
                        {"service_account", service_account_path()}};
    const std::string temporary = state_file() + ".part";
    std::ofstream(temporary, std::ios::trunc) << state.dump(2);
    std::error_code ec;
    fs::rename(temporary, state_file(), ec);
}
