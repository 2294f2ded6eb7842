#pragma once

#include "ChildProcess.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

// The real Firebase Auth emulator (npm firebase-tools) for the local stack:
// started in a session of its own with its files (firebase.json, logs, hub
// locator, the CLI's own settings) under `folder`, so nothing lands in the
// user's home; stopped with everything it started.
class AuthEmulatorProcess {
public:
    static constexpr const char* kProject = "demo-lumetto";

    // Port 0 picks a free port, which moves when it is lost (see let_port_move).
    AuthEmulatorProcess(std::string firebase_executable, std::string folder, int port);
    ~AuthEmulatorProcess();

    // For a port picked free: when someone else takes it before the emulator
    // binds it, the emulator is started again on another free port (port()
    // tells which). A port the user chose stays put and its loss is an error.
    void let_port_move() { port_may_move_ = true; }
    // Keeps the accounts in `data_dir` across runs: the emulator imports the
    // folder at start and exports into it when it is stopped (SIGTERM).
    void keep_data_in(std::string data_dir) { data_dir_ = std::move(data_dir); }

    // Launches it and returns at once; wait_ready() waits for it.
    bool start(std::string* error);
    // Until it answers, it ends, `cancel` turns true or `timeout_s` pass.
    bool wait_ready(const std::atomic<bool>& cancel, int timeout_s, std::string* error);
    // Asks it to end (it exports its data first) and waits for the end.
    void stop();

    int port() const { return port_; }
    int pid() const { return process_.pid(); }
    // Whether the process of the last launch has ended.
    bool ended() { return process_.ended(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_path() const { return folder_ + "/emulator.log"; }
    // The CLI's own log, which names the causes its terminal output leaves out.
    std::string debug_log_path() const { return folder_ + "/firebase-debug.log"; }

    // The uid of the account with that e-mail address, when there is one.
    std::optional<std::string> account_of(const std::string& email) const;
    // Sets the password of an account.
    bool set_password(const std::string& uid, const std::string& password) const;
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

    // An emulator left running in `folder` by a runner that was killed is
    // still writing its export: waits for it to end (at most `timeout_ms`),
    // then ends it. `pid` is the one the runner recorded.
    static void wait_for_leftover(int pid, const std::string& folder, int timeout_ms);

    // The port the emulator found taken, from its two logs; 0 when none.
    static int lost_port(const std::string& log, const std::string& debug_log);

private:
    bool launch(std::string* error);
    bool answers() const;
    // Whether launching again, on new ports where needed, may succeed.
    bool may_launch_again();
    // Takes over the export of the last emulator into the data folder.
    void recover_data() const;
    bool has_data() const;
    // Written once the emulator has started with its accounts: only then may its export replace them.
    std::string ready_marker() const { return folder_ + "/ready"; }
    // A start that failed after the CLI said it was ready.
    bool failed_meanwhile() const;

    std::string firebase_executable_;
    std::string folder_;
    std::string data_dir_;
    int port_;
    bool port_may_move_ = false;
    int launches_ = 0;
    ChildProcess process_;
};
