#include "UI/LoginUI.h"

#include "Core/DialogRecorder.h"
#include "Core/UserActionDeadline.h"
#include "support/AccountsRig.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"
#include "support/UrlRecorder.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

using nlohmann::json;

static auto* const kEmulator = ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

const json kAccepted = {{"termsAccepted", true}, {"termsAcceptedAt", "2026-01-02T03:04:05.123456Z"}};

class LoginUITest : public ::testing::Test {
protected:
    // A verified account whose record has accepted the terms.
    std::string make_ready_user(const std::string& email, const std::string& password, const std::string& user_id)
    {
        json record = {{"email", email}, {"first_name", ""}, {"last_name", ""}, {"info", kAccepted}};
        if (!user_id.empty())
            record["user_id"] = user_id;
        return rig.make_user(email, password, true, record);
    }

    void attempt(LoginUI& window, const std::string& identifier, const std::string& password)
    {
        first_box_ = dialogs.messages().size();
        window.email_input->setText(QString::fromStdString(identifier));
        window.password_input->setText(QString::fromStdString(password));
        window.login_button->click();
    }

    // The titles of the boxes of the last attempt.
    QStringList boxes() const { return dialogs.titles().mid(static_cast<int>(first_box_)); }
    QString last_text() const { return dialogs.messages().empty() ? QString() : dialogs.messages().back().text; }

    AccountsRig rig;
    DialogRecorder dialogs;
    UrlRecorder urls;
    size_t first_box_ = 0;
};

} // namespace

TEST_F(LoginUITest, WindowLayout)
{
    LoginUI window;
    EXPECT_EQ(window.windowTitle(), "Welcome to Lumetto");
    EXPECT_EQ(window.geometry(), QRect(100, 100, 420, 320));
    EXPECT_EQ(window.email_input->placeholderText(), "Email or Username");
    EXPECT_EQ(window.password_input->placeholderText(), "Password");
    EXPECT_EQ(window.password_input->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.login_button->text(), "Login");
    EXPECT_EQ(window.login_button->property("class").toString(), "primary-btn");
    EXPECT_EQ(window.create_account_button->text(), "Create Account");
}

TEST_F(LoginUITest, FirstFieldStartsWithTheDemoAccountSetting)
{
    EnvGuard env;
    env.unset("LUMETTO_DEMO_EMAIL");
    EXPECT_TRUE(LoginUI().email_input->text().isEmpty());
    env.set("LUMETTO_DEMO_EMAIL", " demo@lumetto.example ");
    LoginUI window;
    EXPECT_EQ(window.email_input->text(), "demo@lumetto.example");
    EXPECT_TRUE(window.password_input->text().isEmpty());
}

TEST_F(LoginUITest, ResolvesTheFirstField)
{
    rig.database.set_tree({{"users",
                            {{"u1", {{"email", "alice@example.com"}, {"user_id", "alice"}}},
                             {"u2", {{"user_id", "noemail"}}},
                             {"u3", "not a record"}}}});
    LoginUI window;
    struct Case {
        QString text;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {"bob@example.com", "bob@example.com"},
        {"first.last@host", "first.last@host"}, // the only dot before the at sign still counts
        {"ALICE", "alice@example.com"},
        {"alice@nodot", std::nullopt},
        {"noemail", std::nullopt},
        {"nobody", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window.resolve_login_input(c.text), c.email) << c.text.toStdString();

    LogCapture log;
    rig.database.server().script("GET", "/users\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    EXPECT_EQ(window.resolve_login_input("alice"), std::nullopt);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Error resolving username to email: Permission denied"));
}

TEST_F(LoginUITest, LogsInByEmailAndByUserName)
{
    const std::string alice = AccountsRig::email("alice");
    const std::string quiet = AccountsRig::email("quiet");
    const std::string uid = make_ready_user(alice, "alice-pass", "Alice_1");
    const std::string quiet_uid = make_ready_user(quiet, "quiet-pass", "");
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);

    attempt(window, alice, "alice-pass");
    ASSERT_EQ(spy.count(), 1) << boxes().join(", ").toStdString() << " " << last_text().toStdString();
    EXPECT_EQ(spy.at(0).at(0).toString().toStdString(), uid);
    EXPECT_EQ(spy.at(0).at(1).toString(), AccountsRig::kKeySlot);
    EXPECT_EQ(boxes(), QStringList{"Success"});
    EXPECT_EQ(last_text(), "Access granted. Welcome to Lumetto, Alice_1");

    // By user name, in another case, with spaces around the password.
    attempt(window, "  alice_1 ", "  alice-pass  ");
    ASSERT_EQ(spy.count(), 2) << last_text().toStdString();
    EXPECT_EQ(spy.at(1).at(0).toString().toStdString(), uid);
    EXPECT_EQ(last_text(), "Access granted. Welcome to Lumetto, Alice_1");

    attempt(window, quiet, "quiet-pass");
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(2).at(0).toString().toStdString(), quiet_uid);
    EXPECT_EQ(last_text(), "Access granted. Welcome to Lumetto");

    EXPECT_EQ(rig.backend.places_of(uid), 2);
    EXPECT_EQ(window.email_input->text().toStdString(), quiet); // the fields are kept
}

TEST_F(LoginUITest, RefusedAttemptsShowTheirBox)
{
    const std::string carl = AccountsRig::email("carl");
    make_ready_user(carl, "carl-pass", "carl");
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);

    attempt(window, "nobody", "carl-pass");
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Username or email not found.");

    attempt(window, "carl", "wrong-pass");
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Invalid credentials.");
    EXPECT_EQ(window.password_input->text(), "wrong-pass");

    rig.backend.fail_assignments(BackendStandIn::AssignmentFault::ServerError);
    attempt(window, "carl", "carl-pass");
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Could not assign server. Please try again.");
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(LoginUITest, UnverifiedAccountOffersTheResend)
{
    const std::string vera = AccountsRig::email("vera");
    const std::string uid = rig.make_user(vera, "vera-pass", false,
                                          {{"email", vera}, {"user_id", "vera"}});
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);
    const std::string record_path = "/users/" + uid + "\\.json";

    dialogs.answer(QMessageBox::No);
    attempt(window, vera, "vera-pass");
    EXPECT_EQ(boxes(), QStringList{"Verify Email"});
    EXPECT_EQ(last_text(), "Your email is not verified yet. Resend verification email?");
    EXPECT_TRUE(AuthEmulatorEnvironment::emulator().oob_code(vera, "VERIFY_EMAIL").empty());

    dialogs.answer(QMessageBox::Yes);
    attempt(window, "vera", "vera-pass");
    EXPECT_EQ(boxes(), (QStringList{"Verify Email", "Sent"}));
    EXPECT_EQ(last_text(), "Verification email re-sent. Please check your inbox.");
    EXPECT_FALSE(AuthEmulatorEnvironment::emulator().oob_code(vera, "VERIFY_EMAIL").empty());

    // Neither answer went on to the record or to a server.
    EXPECT_EQ(rig.database.server().requests("GET", "/users/" + uid + ".json").size(), 0u);
    EXPECT_EQ(rig.backend.server().count("POST", "/assignServer"), 0u);
    EXPECT_EQ(spy.count(), 0);

    // Following the link lets the next attempt through.
    ASSERT_TRUE(rig.verify_pending(vera));
    dialogs.answer_custom("I Accept");
    attempt(window, "vera", "vera-pass");
    EXPECT_EQ(boxes(), (QStringList{"Accept Terms", "Success"}));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(LoginUITest, TermsBoxButtons)
{
    const std::string tess = AccountsRig::email("tess");
    const std::string uid = rig.make_user(tess, "tess-pass", true,
                                          {{"email", tess}, {"user_id", "tess"}});
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);

    struct Case {
        QString button;
        QString opened;
    };
    const Case ending[] = {
        {"Open Terms", "file:///opt/lumetto/Terms and Conditions of Use.pdf"},
        {"Open Privacy", "file:///opt/lumetto/Privacy Policy.pdf"},
        {"Cancel", ""},
    };
    for (const Case& c : ending) {
        SCOPED_TRACE(c.button.toStdString());
        urls.clear();
        dialogs.answer_custom(c.button);
        attempt(window, "tess", "tess-pass");
        EXPECT_EQ(boxes(), QStringList{"Accept Terms"});
        ASSERT_EQ(urls.urls().size(), c.opened.isEmpty() ? 0 : 1);
        if (!c.opened.isEmpty()) {
            EXPECT_EQ(urls.urls()[0], QUrl(c.opened));
            EXPECT_TRUE(urls.urls()[0].isLocalFile());
        }
        EXPECT_FALSE(rig.record(uid).contains("info"));
        EXPECT_EQ(spy.count(), 0);
    }

    const MessageBoxRequest box = dialogs.messages().front();
    EXPECT_EQ(box.text, "You must accept the Terms and Conditions and Privacy Policy to continue.");
    ASSERT_EQ(box.custom_buttons.size(), 4);
    const QMessageBox::ButtonRole roles[] = {QMessageBox::ActionRole, QMessageBox::ActionRole,
                                             QMessageBox::AcceptRole, QMessageBox::RejectRole};
    const char* texts[] = {"Open Terms", "Open Privacy", "I Accept", "Cancel"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(box.custom_buttons[i].text, texts[i]);
        EXPECT_EQ(box.custom_buttons[i].role, roles[i]);
    }

    dialogs.answer_custom("I Accept");
    attempt(window, "tess", "tess-pass");
    EXPECT_EQ(boxes(), (QStringList{"Accept Terms", "Success"}));
    EXPECT_EQ(spy.count(), 1);
    const json info = rig.record(uid)["info"];
    ASSERT_TRUE(info["termsAccepted"].is_boolean());
    EXPECT_TRUE(info["termsAccepted"].get<bool>());
    ASSERT_TRUE(info["termsAcceptedAt"].is_string());
    EXPECT_TRUE(std::regex_match(info["termsAcceptedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")))
        << info["termsAcceptedAt"];
    EXPECT_EQ(rig.record(uid)["user_id"], "tess"); // merged, not replaced

    // Accepted once, never asked again.
    attempt(window, "tess", "tess-pass");
    EXPECT_EQ(boxes(), QStringList{"Success"});
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(LoginUITest, MissingRecordNamesTheSupportAddress)
{
    const std::string ghost = AccountsRig::email("ghost");
    rig.make_user(ghost, "ghost-pass", true, nullptr);
    LoginUI window;
    attempt(window, ghost, "ghost-pass");
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Account record missing. Contact help@lumetto.test.");
    EXPECT_EQ(rig.backend.server().count("POST", "/assignServer"), 0u);
}

TEST_F(LoginUITest, UnknownKeySlotAsksForAnUpdate)
{
    const std::string uma = AccountsRig::email("uma");
    const std::string uid = make_ready_user(uma, "uma-pass", "uma");
    rig.backend.set_servers({{"server-z", "STABLE_DIFF_KEY_Z", 10}});
    rig.env.unset("STABLE_DIFF_KEY_Z");
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);

    attempt(window, "uma", "uma-pass");
    EXPECT_EQ(boxes(), QStringList{"Update Required"});
    EXPECT_EQ(last_text(), "A new server has been added that your app version doesn't support.\n"
                           "Please download the latest version from our website.");
    ASSERT_EQ(urls.urls().size(), 1);
    EXPECT_EQ(urls.urls()[0], QUrl("https://lumetto.test/download"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(rig.backend.places_of(uid), 1);

    // A variable that is set, even empty, is enough.
    rig.env.set("STABLE_DIFF_KEY_Z", "");
    attempt(window, "uma", "uma-pass");
    EXPECT_EQ(boxes(), QStringList{"Success"});
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(1).toString(), "STABLE_DIFF_KEY_Z");
}

// The authentication service answering badly, played by a stand-in.
TEST_F(LoginUITest, VerificationStatusAndResendFailures)
{
    StubServer service;
    rig.env.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(service.port()));
    const std::string toolkit = "/identitytoolkit\\.googleapis\\.com/v1/accounts:";
    service.route("POST", toolkit + "signInWithPassword",
                  StubAnswer::json(R"({"idToken":"id-1","refreshToken":"r-1","localId":"u-1"})"));
    LoginUI window;

    service.script("POST", toolkit + "lookup", StubAnswer::json(R"({"error":{"code":400,"message":"INVALID_ID_TOKEN"}})", 400));
    attempt(window, "x@example.com", "pass-word");
    EXPECT_EQ(boxes(), QStringList{"Error"});
    EXPECT_EQ(last_text(), "Could not confirm verification status:\nINVALID_ID_TOKEN");

    service.route("POST", toolkit + "lookup", StubAnswer::json(R"({"users":[{"localId":"u-1"}]})"));
    service.script("POST", toolkit + "sendOobCode", StubAnswer::json(R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})", 400));
    dialogs.answer(QMessageBox::Yes);
    attempt(window, "x@example.com", "pass-word");
    EXPECT_EQ(boxes(), (QStringList{"Verify Email", "Error"}));
    EXPECT_EQ(last_text(), "Failed to send verification email.");

    const auto sends = service.requests("POST", "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].param("key"), AccountsRig::kApiKey);
    EXPECT_EQ(json::parse(sends[0].body), json({{"requestType", "VERIFY_EMAIL"}, {"idToken", "id-1"}}));
}

TEST(LoginUITimestamp, SixDigitFractionLeftOutWhenZero)
{
    using namespace std::chrono;
    const system_clock::time_point whole{seconds(1766262101)};
    EXPECT_EQ(LoginUI::terms_timestamp(whole), "2025-12-20T20:21:41Z");
    EXPECT_EQ(LoginUI::terms_timestamp(whole + microseconds(5)), "2025-12-20T20:21:41.000005Z");
    EXPECT_EQ(LoginUI::terms_timestamp(whole + microseconds(123456)), "2025-12-20T20:21:41.123456Z");
}

TEST_F(LoginUITest, DatabaseFailuresAfterTheSignIn)
{
    const std::string wendy = AccountsRig::email("wendy");
    const std::string uid = rig.make_user(wendy, "wendy-pass", true, {{"email", wendy}, {"user_id", "wendy"}});
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);
    window.email_input->setText(QString::fromStdString(wendy));
    window.password_input->setText("wendy-pass");

    // The record read has no box of its own: it goes to the crash handler.
    rig.database.server().script("GET", "/users/" + uid + "\\.json", StubAnswer::dropped());
    EXPECT_THROW(window.login(), std::runtime_error);

    // From the button or the Enter key, the same failure reaches the crash
    // reporter in the slot and never unwinds through Qt's widget code.
    const std::function<void()> triggers[] = {[&] { window.login_button->click(); },
                                              [&] { emit window.password_input->returnPressed(); }};
    for (const auto& trigger : triggers) {
        ScopedRunLog run_log;
        dialogs.clear();
        rig.database.server().script("GET", "/users/" + uid + "\\.json", StubAnswer::dropped());
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(trigger());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(dialogs.titles(), QStringList{"Lumetto crashed"});
        EXPECT_TRUE(dialogs.messages()[0].detailed_text.startsWith("std::runtime_error: Could not read the user record: "));
        EXPECT_TRUE(dialogs.messages()[0].detailed_text.contains("LoginUI::login()"));
        EXPECT_EQ(run_log.text().rfind("[FATAL] std::runtime_error: Could not read the user record: ", 0), 0u);
    }
    EXPECT_EQ(spy.count(), 0);
    dialogs.clear();

    rig.database.server().script("GET", "/users/" + uid + "/info\\.json",
                                 StubAnswer::json(R"({"error":"Permission denied"})", 401));
    attempt(window, wendy, "wendy-pass");
    EXPECT_EQ(boxes(), QStringList{"Error"});
    EXPECT_EQ(last_text(), "Could not verify Terms acceptance:\nPermission denied");

    rig.database.server().script("PATCH", "/users/" + uid + "/info\\.json",
                                 StubAnswer::json(R"({"error":"Permission denied"})", 401));
    dialogs.answer_custom("I Accept");
    attempt(window, wendy, "wendy-pass");
    EXPECT_EQ(boxes(), (QStringList{"Accept Terms", "Error"}));
    EXPECT_EQ(last_text(), "Could not verify Terms acceptance:\nPermission denied");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(rig.backend.server().count("POST", "/assignServer"), 0u);
}

TEST_F(LoginUITest, AUserNameFindsTheFirstMatchingRecordInTheOrderOfTheAnswer)
{
    const std::string upper = AccountsRig::email("sam-upper");
    const std::string lower = AccountsRig::email("sam-lower");
    const std::string upper_uid = make_ready_user(upper, "upper-pass", "Sam");
    const std::string lower_uid = make_ready_user(lower, "lower-pass", "sam");
    const json users = rig.database.value_at("users");
    // The answer lists the records against the order of their keys.
    const auto [first_uid, second_uid] = std::minmax(upper_uid, lower_uid);
    const std::string answer = "{" + json(second_uid).dump() + ":" + users.at(second_uid).dump() + "," +
                               json(first_uid).dump() + ":" + users.at(first_uid).dump() + "}";
    const std::string expected_email = second_uid == upper_uid ? upper : lower;
    const std::string expected_password = second_uid == upper_uid ? "upper-pass" : "lower-pass";

    LoginUI window;
    rig.database.server().script("GET", "/users\\.json", StubAnswer::json(answer));
    EXPECT_EQ(window.resolve_login_input("SAM"), expected_email);

    QSignalSpy spy(&window, &LoginUI::login_successful);
    rig.database.server().script("GET", "/users\\.json", StubAnswer::json(answer));
    attempt(window, "SAM", expected_password);
    ASSERT_EQ(spy.count(), 1) << boxes().join(", ").toStdString() << " " << last_text().toStdString();
    EXPECT_EQ(spy.at(0).at(0).toString().toStdString(), second_uid);
}

class LoginUISlowServicesTest : public LoginUITest {
protected:
    // A whole login gives up after about the action's time; some slack for a busy machine.
    static constexpr std::chrono::milliseconds kBound{UserActionDeadline::kActionMs + 2000};
    static constexpr int kVerySlowMs = 14000;

    std::chrono::milliseconds timed(const std::function<void()>& action)
    {
        const auto started = std::chrono::steady_clock::now();
        action();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }
};

TEST_F(LoginUISlowServicesTest, AVerySlowDatabaseEndsALoginByUserNameWithItsMessage)
{
    make_ready_user(AccountsRig::email("slow-name"), "slow-pass", "slow_name");
    LoginUI window;
    rig.database.server().set_latency_ms(kVerySlowMs);
    const auto spent = timed([&] { attempt(window, "slow_name", "slow-pass"); });
    EXPECT_LT(spent.count(), kBound.count());
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Username or email not found.");
}

TEST_F(LoginUISlowServicesTest, AVerySlowDatabaseEndsALoginByEmailAtTheRecordRead)
{
    const std::string email = AccountsRig::email("slow-mail");
    make_ready_user(email, "slow-pass", "slow_mail");
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);
    window.email_input->setText(QString::fromStdString(email));
    window.password_input->setText("slow-pass");
    rig.database.server().set_latency_ms(kVerySlowMs);
    // The record read has no box of its own: it goes to the crash handler.
    const auto spent = timed([&] { EXPECT_THROW(window.login(), std::runtime_error); });
    EXPECT_LT(spent.count(), kBound.count());
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(LoginUISlowServicesTest, SlowAnswersThatEachArriveInTimeStillEndTheLoginWithinItsTime)
{
    const std::string email = AccountsRig::email("sluggish");
    const std::string uid = make_ready_user(email, "sluggish-pass", "sluggish");
    LoginUI window;
    QSignalSpy spy(&window, &LoginUI::login_successful);
    // Two database reads and the assignment, each quicker than a call may take.
    const int each_ms = UserActionDeadline::kActionMs * 4 / 10;
    rig.database.server().set_latency_ms(each_ms);
    rig.backend.server().script("POST", "/assignServer",
                                StubAnswer::delayed(each_ms, StubAnswer::json(R"({"server_id":"server-a","api_key":"STABLE_DIFF_KEY_A"})")));
    const auto spent = timed([&] { attempt(window, email, "sluggish-pass"); });
    EXPECT_LT(spent.count(), kBound.count());
    EXPECT_EQ(boxes(), QStringList{"Login Failed"});
    EXPECT_EQ(last_text(), "Could not assign server. Please try again.");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(rig.database.server().count("GET", "/users/" + uid + "/info.json"), 1u);
}
