#include "LocalStack.h"

#include "AppleKeyFile.h"
#include "AuthEmulatorProcess.h"
#include "AuthEmulatorProxy.h"
#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "DatabaseStandIn.h"
#include "DemoSong.h"
#include "PictureGateway.h"
#include "ProductSiteStandIn.h"
#include "ServiceAccountFile.h"
#include "SpotifyStandIn.h"
#include "Text2ImgStandIn.h"
#include "TokenEndpointStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Attempts at a port the stack picked itself, which another program can take
// between the pick and the bind.
constexpr int kBindAttempts = 5;
// How long an emulator left by a killed runner may take to write its export.
constexpr int kLeftoverWaitMs = 30000;

json read_json(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const json parsed = json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

long long number_in(const json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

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
    std::vector<AuthEmulatorProcess::Mail> mails = emulator_ ? emulator_->outbox() : std::vector<AuthEmulatorProcess::Mail>{};
    if (auth_door_)
        for (AuthEmulatorProcess::Mail& mail : mails)
            mail.link = auth_door_->public_text(mail.link);
    return mails;
}

std::string LocalStack::url(const std::string& service) const
{
    return "http://127.0.0.1:" + std::to_string(options_.ports.port(service));
}

std::string LocalStack::redirect_url() const
{
    const StackServices::Spotify& spotify = options_.services.spotify;
    if (spotify.own && !spotify.redirect_url.empty())
        return spotify.redirect_url;
    return "http://127.0.0.1:" + std::to_string(options_.ports.port("redirect")) + "/callback";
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
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        lock_fd_ = -1;
        const long long pid = number_in(read_json(state_file()), "pid");
        const std::string who = pid > 0 ? " (its runner is process " + std::to_string(pid) + ")" : "";
        *error = "another local stack is running with the state folder " + options_.state_dir + who +
                 ". Stop it with Ctrl-C in its terminal" + (pid > 0 ? " or kill " + std::to_string(pid) : "") +
                 "; or run a second one beside it with a folder and ports of its own: --state-dir OTHER-FOLDER "
                 "--port-base 0";
        return false;
    }
    // A runner that was killed has left its stack.json, and its emulator may
    // still be writing the accounts out.
    const json left = read_json(state_file());
    AuthEmulatorProcess::wait_for_leftover(static_cast<int>(number_in(left, "emulator_pid")), emulator_dir(),
                                           kLeftoverWaitMs);
    return true;
}

bool LocalStack::start(std::string* error)
{
    if (!take_state_folder(error))
        return false;
    std::vector<std::string> taken = options_.ports.taken();
    if (!taken.empty()) {
        std::string message;
        for (const std::string& name : taken)
            message += (message.empty() ? "" : "; ") + std::string("port ") + std::to_string(options_.ports.port(name)) +
                       " (" + StackPorts::title(name) + ") is already in use";
        *error = message + ". Stop the program that holds it, or move the stack with --port-base N or --port NAME=N";
        return false;
    }
    options_.ports.pick_free_ports();

    // The emulator itself listens on a port nobody is told; the port of the
    // service is its door's.
    emulator_ = std::make_unique<AuthEmulatorProcess>(options_.firebase_executable, emulator_dir(), 0);
    emulator_->keep_data_in(accounts_dir());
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

template <typename Service, typename Make, typename Servers>
bool LocalStack::bind(std::unique_ptr<Service>& slot, const std::vector<std::string>& names, Make make, Servers servers,
                      std::string* error)
{
    for (int attempt = 1;; ++attempt) {
        slot = make();
        const std::vector<const StubServer*> bound = servers(*slot);
        std::vector<std::string> lost;
        for (size_t i = 0; i < names.size(); ++i)
            if (!listening(*bound[i], options_.ports.port(names[i])))
                lost.push_back(names[i]);
        if (lost.empty())
            return true;
        slot.reset();
        const bool all_picked = std::all_of(lost.begin(), lost.end(),
                                            [&](const std::string& name) { return options_.ports.picked(name); });
        if (!all_picked || attempt == kBindAttempts) {
            *error = "port " + std::to_string(options_.ports.port(lost.front())) + " (" + StackPorts::title(lost.front()) +
                     ") is already in use";
            return false;
        }
        for (const std::string& name : lost)
            options_.ports.pick_again(name);
    }
}

bool LocalStack::start_stand_ins(std::string* error)
{
    const StackServices& services = options_.services;
    auto one = [](auto& service) { return std::vector<const StubServer*>{&service.server()}; };

    // The token endpoint's address is written into the service-account key,
    // whose public half the endpoint checks grants with.
    std::optional<ServiceAccountFile::Account> account =
        ServiceAccountFile::ensure(service_account_path(), kProject, url("token") + "/token", error);
    if (!account)
        return false;
    const std::string public_key = account->public_key_pem;
    const std::string client_email = account->client_email;
    if (!bind(token_, {"token"}, [&] { return std::make_unique<TokenEndpointStandIn>(public_key, client_email, options_.ports.port("token")); }, one, error))
        return false;
    if (!ServiceAccountFile::ensure(service_account_path(), kProject, url("token") + "/token", error))
        return false;

    if (!bind(database_, {"database"}, [&] { return std::make_unique<DatabaseStandIn>(DatabaseStandIn::Mode::AccessToken, kProject, options_.ports.port("database")); }, one, error))
        return false;
    std::string note;
    database_->keep_in_file(database_file(), &note);
    if (!note.empty())
        notes_.push_back(note);
    TokenEndpointStandIn* token = token_.get();
    database_->set_token_validator([token](const std::string& access) { return token->is_valid(access); });
    database_->add_index("users", "email");
    database_->add_index("users", "user_id");

    chat_key_ = "sk-local-" + random_hex(16);
    picture_key_ = "sd-local-" + random_hex(16);
    spotify_secret_ = random_hex(16);

    if (!services.chat.own) {
        if (!bind(chat_, {"chat"}, [&] { return std::make_unique<ChatStandIn>(options_.ports.port("chat")); }, one, error))
            return false;
        chat_->set_expected_key(chat_key_);
    }

    if (services.pictures.kind == StackServices::Pictures::StandIn) {
        if (!bind(pictures_, {"text2img"}, [&] { return std::make_unique<Text2ImgStandIn>(options_.ports.port("text2img")); }, one, error))
            return false;
        pictures_->set_expected_key(picture_key_);
    } else if (services.pictures.kind == StackServices::Pictures::Gateway) {
        PictureGateway::Options gateway;
        gateway.engine = services.pictures.engine;
        gateway.engine_url = services.pictures.base_url;
        gateway.engine_key = services.pictures.key;
        gateway.model = services.pictures.model;
        gateway.pictures_dir = pictures_dir();
        gateway.expected_key = picture_key_;
        if (!bind(gateway_, {"text2img"}, [&] { return std::make_unique<PictureGateway>(gateway, options_.ports.port("text2img")); }, one, error))
            return false;
    }

    if (!services.spotify.own) {
        const std::string redirect = redirect_url();
        if (!bind(spotify_, {"spotify-accounts", "spotify-api"},
                  [&] {
                      return std::make_unique<SpotifyStandIn>(kSpotifyClientId, spotify_secret_, redirect,
                                                              options_.ports.port("spotify-accounts"),
                                                              options_.ports.port("spotify-api"));
                  },
                  [](SpotifyStandIn& spotify) { return std::vector<const StubServer*>{&spotify.accounts(), &spotify.api()}; },
                  error))
            return false;
        spotify_->set_consent_page(true);
        spotify_->set_profile({{"display_name", "Demo Listener"}, {"email", options_.demo_email}, {"id", "demo-listener"}});
        spotify_->play_list(SpotifyStandIn::demo_tracks());
    }

    if (!AppleKeyFile::ensure(apple_key_path(), error))
        return false;
    DatabaseStandIn* database = database_.get();
    if (!bind(site_, {"site"}, [&] { return std::make_unique<ProductSiteStandIn>(options_.ports.port("site"), database); }, one, error))
        return false;

    if (!bind(auth_door_, {"auth"}, [&] { return std::make_unique<AuthEmulatorProxy>(options_.ports.port("auth")); }, one, error))
        return false;
    auth_door_->set_target(emulator_->port());

    if (!bind(backend_, {"backend"}, [&] { return std::make_unique<BackendStandIn>(options_.ports.port("backend")); }, one, error))
        return false;
    backend_->set_servers({{kServerId, kKeySlot, 100}});
    backend_->set_client_config(client_config());
    // What the chat and picture services have seen, for whoever checks a running stack.
    ChatStandIn* chat = chat_.get();
    Text2ImgStandIn* pictures = pictures_.get();
    PictureGateway* gateway_service = gateway_.get();
    backend_->server().route("GET", "/_localstack/traffic", [chat, pictures, gateway_service](const RecordedRequest&) {
        json prompts = json::array();
        size_t picture_requests = 0;
        size_t served = 0;
        if (pictures) {
            picture_requests = pictures->generation_count();
            served = pictures->pictures_served();
            for (const std::string& body : pictures->received_bodies()) {
                const json parsed = json::parse(body, nullptr, false);
                if (parsed.is_object() && parsed.contains("prompt") && parsed["prompt"].is_string())
                    prompts.push_back(parsed["prompt"]);
            }
        } else if (gateway_service) {
            picture_requests = gateway_service->generation_count();
            served = gateway_service->pictures_served();
            for (const std::string& prompt : gateway_service->prompts())
                prompts.push_back(prompt);
        }
        return StubAnswer::json(json{{"chat_requests", chat ? chat->chat_count() : 0},
                                     {"picture_requests", picture_requests},
                                     {"pictures_served", served},
                                     {"prompts", prompts}}
                                    .dump(-1, ' ', false, json::error_handler_t::replace));
    });
    return true;
}

std::string LocalStack::client_config() const
{
    const StackServices::Spotify& spotify = options_.services.spotify;
    const json config = {
        {"firebase",
         {{"apiKey", "local-stack-web-key"},
          {"projectId", kProject},
          {"authDomain", std::string(kProject) + ".firebaseapp.com"},
          {"storageBucket", std::string(kProject) + ".appspot.com"},
          {"messagingSenderId", "100000000001"},
          {"appId", "1:100000000001:web:local"}}},
        {"spotify", {{"clientId", spotify.own ? spotify.client_id : kSpotifyClientId}, {"redirectUrl", redirect_url()}}},
        {"backendBaseUrl", url("backend")},
    };
    return config.dump();
}

bool LocalStack::finish_start(const std::atomic<bool>& cancel, std::string* error)
{
    if (!emulator_ || !emulator_->wait_ready(cancel, options_.emulator_timeout_s, error))
        return false;
    // It may have moved from a free port that someone else took meanwhile.
    auth_door_->set_target(emulator_->port());
    if (!ensure_demo_account(error))
        return false;
    write_state(true);
    return true;
}

bool LocalStack::ensure_demo_account(std::string* error)
{
    std::string why;
    std::optional<std::string> uid = emulator_->account_of(options_.demo_email);
    if (uid) {
        // Kept from an earlier run; its password is the one the welcome shows.
        if (!emulator_->set_password(*uid, options_.demo_password)) {
            *error = "cannot set the demo account's password";
            return false;
        }
    } else {
        uid = emulator_->create_verified_account(options_.demo_email, options_.demo_password, &why);
        if (!uid) {
            *error = "cannot create the demo account: " + why;
            return false;
        }
    }
    if (database_->value_at("users/" + *uid).is_null())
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
    // The emulator first: it takes longest to end, writing its accounts out.
    // The stand-ins follow, the database before the token endpoint whose
    // tokens it checks.
    if (emulator_)
        emulator_->stop();
    emulator_.reset();
    auth_door_.reset();
    backend_.reset();
    site_.reset();
    spotify_.reset();
    gateway_.reset();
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
    const StackServices& services = options_.services;
    const bool own_pictures = services.pictures.kind == StackServices::Pictures::Service;
    return {
        "BACKEND_BASE_URL=" + url("backend"),
        "SERVER_ASSIGNMENT_URL=" + url("backend"),
        "STABLE_DIFF_BASE_URL=" + (own_pictures ? services.pictures.base_url : url("text2img")),
        std::string(kKeySlot) + "=" + (own_pictures ? services.pictures.key : picture_key_),
        "OPENAI_BASE_URL=" + (services.chat.own ? services.chat.base_url : url("chat") + "/v1"),
        "CHAT_GPT_KEY=" + (services.chat.own ? services.chat.key : chat_key_),
        "Gpt_ID=" + services.chat.model,
        "SPOTIFY_ACCOUNTS_BASE_URL=" + (services.spotify.own ? services.spotify.accounts_url : url("spotify-accounts")),
        "SPOTIFY_API_BASE_URL=" + (services.spotify.own ? services.spotify.api_url : url("spotify-api") + "/v1"),
        "SPOTIFY_CLIENT_SECRET=" + (services.spotify.own ? services.spotify.client_secret : spotify_secret_),
        "LUMETTO_PRODUCT_SITE_URL=" + url("site"),
        "LUMETTO_DOWNLOAD_URL=" + url("site") + "/download",
        // Plain http to this machine: the application sends the access
        // token there only when its own environment names the address.
        "FIREBASE_DATABASE_URL=" + url("database"),
        "FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:" + std::to_string(options_.ports.port("auth")),
        "FIREBASE_DATABASE_URL=" + url("database"),
        "FIREBASE_SERVICE_ACCOUNT_PATH=" + service_account_path(),
        "FIREBASE_SERVICE_ACCOUNT_ABS=" + service_account_path(),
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
// The picture engine's address (which may carry a password) and key are the
// gateway's, and the chat key's alias has reached the application as
// CHAT_GPT_KEY.
std::vector<std::string> LocalStack::variables_not_inherited()
{
    return {"FIREBASE_DATABASE_EMULATOR_HOST", "LUMETTO_STACK_PICTURES", "LUMETTO_STACK_PICTURES_KEY", "OPENAI_API_KEY"};
}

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
