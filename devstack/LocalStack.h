#pragma once

#include "AuthEmulatorProcess.h"
#include "StackPorts.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class BackendStandIn;
class ChatStandIn;
class DatabaseStandIn;
class ProductSiteStandIn;
class SpotifyStandIn;
class Text2ImgStandIn;
class TokenEndpointStandIn;

// The whole product's outside world on one machine: the real Firebase Auth
// emulator with a demo account whose e-mail address is verified, and the
// stand-ins of devstack/ (backend, Realtime Database, service-account token
// endpoint, chat completions, text-to-image, Spotify, product web site with
// its Apple Music pages) on their ports, with a music library holding the
// demo song. Everything it keeps lives in the state folder: the emulator's
// files, the service-account and Apple Music keys made at the first start,
// the library, and stack.json, which names the ports and the demo account's
// e-mail while the stack runs (never a secret).
// One stack per state folder at a time.
class LocalStack {
public:
    struct Options {
        std::string state_dir;
        StackPorts ports;
        std::string firebase_executable;
        std::string demo_email = "demo@lumetto.example";
        std::string demo_password;
        int emulator_timeout_s = 150;
    };

    explicit LocalStack(Options options);
    ~LocalStack();
    LocalStack(const LocalStack&) = delete;
    LocalStack& operator=(const LocalStack&) = delete;

    // The quick half: checks that the ports are free, takes the state folder,
    // launches the emulator (it comes up in the background) and starts every
    // stand-in. A port in use is an error naming it.
    bool start(std::string* error);
    // The slow half: waits for the emulator, then makes the demo account and
    // its users record. False when `cancel` turns true first.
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
    int emulator_pid() const;
    // The mails of the accounts made meanwhile, which the emulator keeps
    // instead of sending them.
    std::vector<AuthEmulatorProcess::Mail> outbox() const;

private:
    bool take_state_folder(std::string* error);
    bool start_stand_ins(std::string* error);
    bool create_demo_account(std::string* error);
    std::string client_config() const;
    std::string url(const std::string& service) const;
    void write_state(bool ready) const;

    Options options_;
    int lock_fd_ = -1;
    std::string chat_key_, picture_key_, spotify_secret_;

    std::unique_ptr<AuthEmulatorProcess> emulator_;
    std::unique_ptr<TokenEndpointStandIn> token_;
    std::unique_ptr<DatabaseStandIn> database_;
    std::unique_ptr<BackendStandIn> backend_;
    std::unique_ptr<ChatStandIn> chat_;
    std::unique_ptr<Text2ImgStandIn> pictures_;
    std::unique_ptr<SpotifyStandIn> spotify_;
    std::unique_ptr<ProductSiteStandIn> site_;
};
