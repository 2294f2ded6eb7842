#pragma once

#include "AuthEmulatorProcess.h"
#include "StackPorts.h"
#include "StackServices.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class AuthEmulatorProxy;
class BackendStandIn;
class ChatStandIn;
class DatabaseStandIn;
class PictureGateway;
class ProductSiteStandIn;
class SpotifyStandIn;
class StubServer;
class Text2ImgStandIn;
class TokenEndpointStandIn;

// The whole product's outside world on one machine: the real Firebase Auth
// emulator with a demo account whose e-mail address is verified, and the
// stand-ins of devstack/ (backend, Realtime Database, service-account token
// endpoint, chat completions, text-to-image, Spotify, product web site with
// its Apple Music pages) on their ports, with a music library holding the
// demo song. Chat, pictures and Spotify may be the user's own services
// instead (StackServices); pictures from an engine the user runs come
// through a picture gateway at the text-to-image address.
//
// Everything it keeps lives in the state folder, and lasts from one run to
// the next: the emulator's accounts (exported when it stops, imported at the
// start), the database's tree (database.json, written after each change), the
// service-account and Apple Music keys made at the first start, the library,
// the pictures of the gateway; and stack.json, which names the ports and the
// demo account's e-mail while the stack runs (never a secret).
// One stack per state folder at a time.
class LocalStack {
public:
    struct Options {
        std::string state_dir;
        StackPorts ports;
        StackServices services;
        std::string firebase_executable;
        std::string demo_email = "demo@lumetto.example";
        std::string demo_password;
        int emulator_timeout_s = 150;
    };

    explicit LocalStack(Options options);
    ~LocalStack();
    LocalStack(const LocalStack&) = delete;
    LocalStack& operator=(const LocalStack&) = delete;

    // The quick half: takes the state folder, checks that the ports are free,
    // launches the emulator (it comes up in the background) and starts every
    // stand-in. A port in use is an error naming it; a port the stack picked
    // itself that someone takes meanwhile is replaced by another.
    bool start(std::string* error);
    // The slow half: waits for the emulator, then makes the demo account and
    // its users record when they do not exist yet. False when `cancel` turns
    // true first.
    bool finish_start(const std::atomic<bool>& cancel, std::string* error);
    // Ends the emulator and every stand-in; the state folder stays.
    void stop();

    // What the application process needs besides the backend's public
    // configuration: "NAME=value" entries, and variables it must not inherit.
    std::vector<std::string> app_environment() const;
    static std::vector<std::string> variables_not_inherited();

    const Options& options() const { return options_; }
    const StackPorts& ports() const { return options_.ports; }
    std::string library_dir() const { return options_.state_dir + "/library"; }
    std::string service_account_path() const { return options_.state_dir + "/keys/service-account.json"; }
    std::string apple_key_path() const { return options_.state_dir + "/keys/apple-music-key.p8"; }
    std::string state_file() const { return options_.state_dir + "/stack.json"; }
    std::string database_file() const { return options_.state_dir + "/database.json"; }
    std::string emulator_dir() const { return options_.state_dir + "/auth-emulator"; }
    std::string accounts_dir() const { return emulator_dir() + "/accounts"; }
    std::string pictures_dir() const { return options_.state_dir + "/pictures"; }
    int emulator_pid() const;
    // The mails of the accounts made meanwhile, which the emulator keeps
    // instead of sending them; their links lead through the emulator's door.
    std::vector<AuthEmulatorProcess::Mail> outbox() const;
    // Lines worth telling about the start (a database file that could not be read).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    bool take_state_folder(std::string* error);
    bool start_stand_ins(std::string* error);
    bool ensure_demo_account(std::string* error);
    std::string client_config() const;
    std::string url(const std::string& service) const;
    std::string redirect_url() const;
    void write_state(bool ready) const;
    // Makes a stand-in on the ports `names`; a port the stack picked itself
    // that turns out taken is picked anew. False, with `error` naming the
    // port, when a port cannot be had.
    template <typename Service, typename Make, typename Servers>
    bool bind(std::unique_ptr<Service>& slot, const std::vector<std::string>& names, Make make, Servers servers,
              std::string* error);

    Options options_;
    std::vector<std::string> notes_;
    int lock_fd_ = -1;
    std::string chat_key_, picture_key_, spotify_secret_;

    std::unique_ptr<AuthEmulatorProcess> emulator_;
    std::unique_ptr<AuthEmulatorProxy> auth_door_;
    std::unique_ptr<TokenEndpointStandIn> token_;
    std::unique_ptr<DatabaseStandIn> database_;
    std::unique_ptr<BackendStandIn> backend_;
    std::unique_ptr<ChatStandIn> chat_;
    std::unique_ptr<Text2ImgStandIn> pictures_;
    std::unique_ptr<PictureGateway> gateway_;
    std::unique_ptr<SpotifyStandIn> spotify_;
    std::unique_ptr<ProductSiteStandIn> site_;
};
