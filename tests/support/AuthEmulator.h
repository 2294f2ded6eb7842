#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

class TempDir;

// The real Firebase Auth emulator (npm firebase-tools, installed at the
// repository root by `npm ci`), on free ports with a generated firebase.json.
//
// Two ways to run it:
//  - private (`start`/`stop`): this program's own emulator, stopped with its
//    whole process group by `stop` or at exit. Starting takes 20-30 s.
//  - shared (`attach_shared`/`detach_shared`): one emulator per build folder
//    for every test program that asks, started by the first of them under a
//    file lock and ended, with its process group, by a small watchdog once no
//    program has used it for two minutes (LUMETTO_AUTH_EMULATOR_IDLE_SECONDS). Programs using it must not wipe
//    accounts and should make their addresses with `unique_email`.
//    LUMETTO_AUTH_EMULATOR_HOST=host:port names an emulator someone else runs.
class AuthEmulator {
public:
    static constexpr const char* kProject = "demo-lumetto";

    AuthEmulator();
    ~AuthEmulator();
    AuthEmulator(const AuthEmulator&) = delete;
    AuthEmulator& operator=(const AuthEmulator&) = delete;

    // Starts a private emulator and waits until it answers; false with
    // `error` when it is not installed or does not come up.
    bool start(std::string* error);
    // Uses the shared emulator, starting it when none runs.
    bool attach_shared(std::string* error);
    // Ends a private emulator, or gives up this program's use of the shared one.
    void stop();
    bool running() const { return port_ > 0; }

    // "127.0.0.1:port", the form FIREBASE_AUTH_EMULATOR_HOST takes.
    std::string host() const;
    std::string base_url() const;

    // The pending out-of-band codes: [{email, requestType, oobCode, oobLink}].
    nlohmann::json oob_codes() const;
    // The newest code of that kind for that address; empty when none.
    std::string oob_code(const std::string& email, const std::string& request_type) const;
    // Applies a VERIFY_EMAIL code, as following the link in the mail would.
    bool apply_oob_code(const std::string& code) const;
    // Creates an account; when `verified`, also completes the e-mail
    // verification. Returns the sign-up answer (empty object on failure).
    nlohmann::json create_account(const std::string& email, const std::string& password, bool verified) const;
    // Removes every account (a private emulator only: others may share it).
    bool clear_accounts() const;

    // An address no other test program on the same emulator uses.
    static std::string unique_email(const std::string& name);
    static std::string firebase_executable();

private:
    bool wait_until_ready(int pid, const std::string& log_path, std::string* error);
    // Launches the emulator in `dir` and waits for it, picking new ports when one was taken; its pid or -1.
    int launch_until_ready(const std::string& dir, const std::string& config_path, std::string* error);

    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    int pid_ = 0;      // a private emulator's process (group leader)
    bool shared_ = false;
};

// One emulator for a whole test program: register it with
//   static auto* const kEmulator = ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment);
// It sets FIREBASE_AUTH_EMULATOR_HOST for the program's tests and fails the
// program when the emulator cannot start. `Sharing::Shared` attaches to the
// build folder's shared emulator instead of starting a private one.
class AuthEmulatorEnvironment : public ::testing::Environment {
public:
    enum class Sharing { Private, Shared };
    explicit AuthEmulatorEnvironment(Sharing sharing = Sharing::Private) : sharing_(sharing) {}

    void SetUp() override;
    void TearDown() override;
    static AuthEmulator& emulator();

private:
    Sharing sharing_;
};
