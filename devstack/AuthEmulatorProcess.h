#pragma once

#include "ChildProcess.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

// The real Firebase Auth emulator (npm firebase-tools) for the local stack:
// started in a session of its own with its files (firebase.json, log, hub
// locator, the CLI's own settings) under `folder`, so nothing lands in the
// user's home; stopped with everything it started.
class AuthEmulatorProcess {
public:
    static constexpr const char* kProject = "demo-lumetto";

    AuthEmulatorProcess(std::string firebase_executable, std::string folder, int port);
    ~AuthEmulatorProcess();

    // For a port picked free: when someone else takes it before the emulator
    // binds it, the emulator is started again on another free port (port()
    // tells which). A port the user chose stays put and its loss is an error.
    void let_port_move() { port_may_move_ = true; }

    // Launches it and returns at once; wait_ready() waits for it.
    bool start(std::string* error);
    // Until it answers, it ends, `cancel` turns true or `timeout_s` pass.
    bool wait_ready(const std::atomic<bool>& cancel, int timeout_s, std::string* error);
    void stop();

    int port() const { return port_; }
    int pid() const { return process_.pid(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_path() const { return folder_ + "/emulator.log"; }

    // Creates an account with a verified e-mail address: signs up, asks for
    // the verification mail and applies its out-of-band code, as following
    // the link in the mail would. Returns the account's uid.
    std::optional<std::string> create_verified_account(const std::string& email, const std::string& password,
                                                       std::string* error) const;

    // A mail the emulator holds instead of sending it: an address to verify,
    // a password to reset. Following `link` does what the real mail's link does.
    struct Mail {
        std::string email;
        std::string request_type; // VERIFY_EMAIL, PASSWORD_RESET, ...
        std::string code;
        std::string link;
    };
    // The mails not yet acted on; empty when the emulator does not answer.
    std::vector<Mail> outbox() const;

private:
    bool launch(std::string* error);
    bool answers() const;
    // The port the emulator found taken, from its log; 0 when none.
    static int lost_port(const std::string& log);
    // Whether launching again, on new ports where needed, may succeed.
    bool may_launch_again(const std::string& log);

    std::string firebase_executable_;
    std::string folder_;
    int port_;
    bool port_may_move_ = false;
    int launches_ = 0;
    ChildProcess process_;
};
