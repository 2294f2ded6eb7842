#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

class TempDir;

// The real Firebase Auth emulator (npm firebase-tools, installed at the
// repository root by `npm ci`), started on free ports with a generated
// firebase.json and stopped, with its whole process group, at the end.
class AuthEmulator {
public:
    static constexpr const char* kProject = "demo-lumetto";

    AuthEmulator();
    ~AuthEmulator();
    AuthEmulator(const AuthEmulator&) = delete;
    AuthEmulator& operator=(const AuthEmulator&) = delete;

    // Starts the emulator and waits until it answers; false with `error` when
    // it is not installed or does not come up.
    bool start(std::string* error);
    void stop();
    bool running() const { return pid_ > 0; }

    // "127.0.0.1:port", the form FIREBASE_AUTH_EMULATOR_HOST takes.
    std::string host() const;
    std::string base_url() const;

    // The pending out-of-band codes: [{email, requestType, oobCode, oobLink}].
    nlohmann::json oob_codes() const;
    // The newest code of that kind for that address; empty when none.
    std::string oob_code(const std::string& email, const std::string& request_type) const;
    // Applies a VERIFY_EMAIL code, as following the link in the mail would.
    bool apply_oob_code(const std::string& code) const;
    // Removes every account.
    bool clear_accounts() const;

    static std::string firebase_executable();

private:
    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    int pid_ = 0;
};

// One emulator for a whole test program: register it with
//   static auto* const kEmulator = ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment);
// It sets FIREBASE_AUTH_EMULATOR_HOST for the program's tests and fails the
// program when the emulator cannot start.
class AuthEmulatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static AuthEmulator& emulator();
};
