// The whole account creation and login journey, with recognisable fake
// secrets, from the application object down to the real services' protocols:
// none of the secrets may appear on standard output, standard error or in the
// run log.

#include "runMain.h"

#include "Authcation/FirebaseAuth.h"
#include "Authcation/UserProfile.h"
#include "BackendStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/Jwt.h"
#include "Core/RunLog.h"
#include "DatabaseStandIn.h"
#include "TokenEndpointStandIn.h"
#include "UI/CreateAccountUI.h"
#include "UI/LoginUI.h"
#include "support/AuthEmulator.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <set>

using nlohmann::json;

static auto* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

const char* const kApiKey = "AIzaFAKE-SECRET-web-key-5150";
const char* const kImageKey = "sd-FAKE-SECRET-image-key-6060";
const char* const kCreatePassword = "Pw-FAKE-SECRET-create-1717";
const char* const kWrongPassword = "Pw-FAKE-SECRET-wrong-2828";
const char* const kClientEmail = "lumetto-admin@demo-lumetto.iam.gserviceaccount.com";

// Sends file descriptors 1 and 2 into files while it exists.
class OutputCapture {
public:
    explicit OutputCapture(const TempDir& dir) : out_path_(dir.file("stdout.txt")), err_path_(dir.file("stderr.txt"))
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        std::FILE* out = std::fopen(out_path_.c_str(), "w");
        std::FILE* err = std::fopen(err_path_.c_str(), "w");
        ::dup2(::fileno(out), STDOUT_FILENO);
        ::dup2(::fileno(err), STDERR_FILENO);
        std::fclose(out);
        std::fclose(err);
    }
    ~OutputCapture() { restore(); }

    void restore()
    {
        if (saved_out_ < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    std::string out_path_, err_path_;
    int saved_out_ = -1, saved_err_ = -1;
};

} // namespace

TEST(AccountSecrets, NoSecretReachesAnyChannel)
{
    TempDir dir;
    EnvGuard env;
    const Jwt::KeyPair keys = Jwt::generate_rsa();
    TokenEndpointStandIn tokens(keys.public_pem, kClientEmail);
    DatabaseStandIn database(DatabaseStandIn::Mode::AccessToken);
    database.set_token_validator([&tokens](const std::string& token) { return tokens.is_valid(token); });
    database.add_index("users", "email");
    database.add_index("users", "user_id");
    BackendStandIn backend;
    const json service_account = {{"type", "service_account"},     {"project_id", "demo-lumetto"},
                                  {"private_key_id", "fake-key-id"}, {"private_key", keys.private_pem},
                                  {"client_email", kClientEmail},    {"token_uri", tokens.token_uri()}};
    const std::string account_path = dir.write("service-account.json", service_account.dump(2));

    // The backend hands out the web API key, as in production. The stand-in
    // database's plain http address comes from the user's own environment:
    // the public configuration may not move it there.
    backend.set_client_config(json{{"firebase", {{"apiKey", kApiKey}}}}.dump());
    for (const char* name : {"FIREBASE_API_KEY", "FIREBASE_PROJECT_ID",
                             "FIREBASE_AUTH_DOMAIN", "FIREBASE_STORAGE_BUCKET", "FIREBASE_MESSAGING_SENDER_ID",
                             "FIREBASE_APP_ID", "SPOTIFY_CLIENT_ID", "SPOTIFY_REDIRECT_URL"})
        env.keep(name);
    env.set("FIREBASE_DATABASE_URL", database.base_url());
    env.set("BACKEND_BASE_URL", backend.base_url());
    env.unset("SERVER_ASSIGNMENT_URL");
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env.set("FIREBASE_SERVICE_ACCOUNT_PATH", account_path);
    env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
    env.set("STABLE_DIFF_KEY_A", kImageKey);
    RunLog::set_path(dir.file("lumetto_run.log"));
    RunMain::set_main_window_factory([](const QString&, const QString&) { return std::make_unique<QWidget>(); });

    const std::string email = AuthEmulator::unique_email("secret");
    DialogRecorder dialogs;
    dialogs.on_message([&email](const MessageBoxRequest& box) -> std::optional<MessageBoxAnswer> {
        if (box.title == "Verify Email" && !box.custom_buttons.isEmpty()) {
            const std::string code = AuthEmulatorEnvironment::emulator().oob_code(email, "VERIFY_EMAIL");
            AuthEmulatorEnvironment::emulator().apply_oob_code(code);
            return MessageBoxAnswer::custom(0);
        }
        if (box.title == "Accept Terms")
            return MessageBoxAnswer::custom(2);
        return std::nullopt;
    });

    LogCapture log;
    int handed_over = 0;
    {
        OutputCapture output(dir);
        int argc = 1;
        char name[] = "lumetto";
        char* argv[] = {name, nullptr};
        RunMain main(argc, argv);
        LoginUI& login = *main.login_window();
        QSignalSpy spy(&login, &LoginUI::login_successful);

        login.email_input->setText(QString::fromStdString(email));
        login.password_input->setText(kCreatePassword);
        login.create_account_button->click();
        CreateAccountUI* creation = login.create_account_window();
        if (creation) {
            creation->username_input->setText("secret_user");
            creation->create_account_button->click();
        }
        // The main window is built once the login's slot has returned.
        QApplication::sendPostedEvents(nullptr, QEvent::MetaCall);

        login.email_input->setText("secret_user");
        login.password_input->setText(kWrongPassword);
        login.login_button->click();
        login.password_input->setText(kCreatePassword);
        login.login_button->click();
        QApplication::sendPostedEvents(nullptr, QEvent::MetaCall);

        const std::string uid = spy.isEmpty() ? std::string() : spy.at(0).at(0).toString().toStdString();
        UserProfile profile(QString::fromStdString(uid));
        profile.reset_password_button->click();
        release_server_user(uid);
        handed_over = spy.count();
        output.restore();

        ASSERT_EQ(handed_over, 2) << dialogs.titles().join(" | ").toStdString() << "\n--- stdout\n"
                                  << output.out() << "\n--- stderr\n" << output.err();

        std::set<std::string> secrets = {kApiKey, kImageKey, kCreatePassword, kWrongPassword, keys.private_pem,
                                         "PRIVATE KEY"};
        // Pieces of the private key's body, in case a line of it were printed.
        const std::string body = keys.private_pem.substr(keys.private_pem.find('\n') + 1);
        for (size_t at = 0; at + 40 < body.size() && at < 400; at += 65)
            secrets.insert(body.substr(at, 40));
        // The access tokens the database really received.
        for (const RecordedRequest& request : database.server().requests()) {
            const std::string authorization = request.header("Authorization");
            if (authorization.rfind("Bearer ", 0) == 0)
                secrets.insert(authorization.substr(7));
        }
        ASSERT_GT(secrets.size(), 6u) << "the database saw no access token";
        // ID tokens are JWTs and the emulator's refresh tokens are base64 JSON:
        // both begin "eyJ", which no ordinary line of ours holds.
        const AuthResult sample = FirebaseAuthClient(FirebaseAuthClient::Config{{"apiKey", kApiKey}})
                                      .sign_in(email, kCreatePassword);
        ASSERT_EQ(sample.text("idToken").rfind("eyJ", 0), 0u);
        ASSERT_EQ(sample.text("refreshToken").rfind("eyJ", 0), 0u) << sample.text("refreshToken").substr(0, 12);
        secrets.insert("eyJ");

        std::vector<std::pair<std::string, std::string>> channels = {
            {"stdout", output.out()}, {"stderr", output.err()}, {"run log", read_file(dir.file("lumetto_run.log"))}};
        std::string observed;
        for (const Log::Channel channel : {Log::Channel::Stdout, Log::Channel::Diagnostic, Log::Channel::RunLog})
            for (const std::string& line : log.lines(channel))
                observed += line + "\n";
        channels.emplace_back("log observers", observed);

        EXPECT_NE(channels[0].second.find("Firebase Admin SDK initialized successfully."), std::string::npos)
            << channels[0].second;
        EXPECT_NE(channels[2].second.find("[gui] GUIHandler shown successfully"), std::string::npos);
        for (const auto& [channel, text] : channels)
            for (const std::string& secret : secrets)
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears on " << channel;
    }
    RunMain::set_main_window_factory(nullptr);
}
