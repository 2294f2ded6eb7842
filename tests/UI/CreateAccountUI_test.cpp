#include "UI/CreateAccountUI.h"

#include "Core/DialogRecorder.h"
#include "Core/UserActionDeadline.h"
#include "UI/LoginUI.h"
#include "support/AccountsRig.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>

using nlohmann::json;

static auto* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

struct Form {
    std::string email, password, first_name, last_name, username, age;
};

void fill(CreateAccountUI& window, const Form& form)
{
    window.email_input->setText(QString::fromStdString(form.email));
    window.password_input->setText(QString::fromStdString(form.password));
    window.first_name_input->setText(QString::fromStdString(form.first_name));
    window.last_name_input->setText(QString::fromStdString(form.last_name));
    window.username_input->setText(QString::fromStdString(form.username));
    window.age_input->setText(QString::fromStdString(form.age));
}

void run_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class CreateAccountUITest : public ::testing::Test {
protected:
    // Answers the "Verify Email" prompt with Check Again, after following the
    // link of the mail when `verify_first`.
    void check_again_on_prompt(bool verify_first)
    {
        dialogs.on_message([this, verify_first](const MessageBoxRequest& box) -> std::optional<MessageBoxAnswer> {
            if (box.title != "Verify Email")
                return std::nullopt;
            if (verify_first)
                verified_ = rig.verify_pending(pending_email_);
            return MessageBoxAnswer::custom(0);
        });
    }

    QString last_text() const { return dialogs.messages().empty() ? QString() : dialogs.messages().back().text; }

    AccountsRig rig;
    DialogRecorder dialogs;
    std::string pending_email_;
    bool verified_ = false;
};

} // namespace

TEST_F(CreateAccountUITest, WindowLayout)
{
    CreateAccountUI window("typed@example.com", "typed-pass");
    EXPECT_EQ(window.windowTitle(), "Create Account");
    EXPECT_EQ(window.geometry(), QRect(100, 100, 400, 500));
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.email_input->text(), "typed@example.com");
    EXPECT_EQ(window.password_input->text(), "typed-pass");
    EXPECT_EQ(window.password_input->echoMode(), QLineEdit::Password);
    const QLineEdit* fields[] = {window.email_input,     window.password_input, window.first_name_input,
                                 window.last_name_input, window.username_input, window.age_input};
    const char* placeholders[] = {"Email", "Password", "First Name", "Last Name", "Username (must be unique)", "Age"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fields[i]->placeholderText(), placeholders[i]);
    EXPECT_EQ(window.create_account_button->text(), "Create Account");
    EXPECT_EQ(window.create_account_button->property("class").toString(), "primary-btn");
    EXPECT_EQ(window.back_button->text(), "Back");
}

TEST_F(CreateAccountUITest, FormChecksRunInOrder)
{
    rig.database.set_tree({{"users", {{"u1", {{"email", "taken@example.com"}, {"user_id", "Taken"}}}}}});
    const json seeded = rig.database.tree();
    struct Case {
        Form form;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {{"bad", "secret1", "", "", "", ""}, "Input Error", "Email, password, and username are required."},
        {{"  ", "secret1", "", "", "name", ""}, "Input Error", "Email, password, and username are required."},
        {{"a@b.c", "      ", "", "", "name", ""}, "Input Error", "Email, password, and username are required."},
        {{"no-at.example.com", "secret1", "", "", "name", ""}, "Invalid Email", "Please enter a valid email address."},
        {{"a@nodot", "secret1", "", "", "name", ""}, "Invalid Email", "Please enter a valid email address."},
        {{"a@b.c", " 12345 ", "", "", "name", ""}, "Weak Password", "Password must be at least 6 characters long."},
        {{"a@b.c", "secret1", "", "", "name", "-5"}, "Invalid Age", "Please enter a valid age."},
        {{"a@b.c", "secret1", "", "", "name", "12.5"}, "Invalid Age", "Please enter a valid age."},
        {{"a@b.c", "secret1", "", "", "name", "thirty"}, "Invalid Age", "Please enter a valid age."},
        {{"taken@example.com", "secret1", "", "", "bad-name", ""}, "Email In Use",
         "This email is already in use. Please use another."},
        {{"a@b.c", "secret1", "", "", "Taken", ""}, "Username Taken",
         "This username is already in use. Please choose another."},
        {{"a@b.c", "secret1", "", "", "bad-name", ""}, "Invalid Username",
         "Username can only contain letters, numbers, and underscores."},
    };
    CreateAccountUI window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form.email + " / " + c.form.username + " / " + c.form.age);
        dialogs.clear();
        fill(window, c.form);
        window.create_account_button->click();
        EXPECT_EQ(dialogs.titles(), QStringList{c.title});
        EXPECT_EQ(last_text(), c.text);
        EXPECT_EQ(dialogs.messages().back().icon, QMessageBox::Warning);
        EXPECT_EQ(window.username_input->text().toStdString(), c.form.username); // form unchanged
    }
    EXPECT_EQ(rig.database.tree(), seeded);
    EXPECT_EQ(rig.database.server().count("PUT", "/users/.*"), 0u);

    // Both uniqueness queries ran before the user-name test refused the hyphen.
    const auto queries = rig.database.server().requests("GET", "/users.json");
    ASSERT_GE(queries.size(), 2u);
    EXPECT_EQ(queries[queries.size() - 2].param("orderBy"), "\"email\"");
    EXPECT_EQ(queries.back().param("orderBy"), "\"user_id\"");

    // A failed query counts the address as taken.
    dialogs.clear();
    rig.database.server().script("GET", "/users\\.json", StubAnswer::json(R"({"error":"boom"})", 500));
    fill(window, {"free@example.com", "secret1", "", "", "free_name", ""});
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Email In Use"});
}

TEST_F(CreateAccountUITest, CreatesTheAccountAndConfirmsTheVerification)
{
    pending_email_ = AccountsRig::email("nina");
    CreateAccountUI window;
    QSignalSpy created(&window, &CreateAccountUI::account_created);
    check_again_on_prompt(true);
    window.show();

    // A user name differing from an existing one only in case is free.
    rig.database.set_tree({{"users", {{"u1", {{"email", "other@example.com"}, {"user_id", "Nina_K"}}}}}});
    fill(window, {" " + pending_email_ + " ", "123456", " Nina ", "", "nina_k", "007"});
    window.create_account_button->click();

    EXPECT_EQ(dialogs.titles(), (QStringList{"Verify Email", "Verified"}));
    const MessageBoxRequest prompt = dialogs.messages().front();
    EXPECT_EQ(prompt.text, "A verification link was sent to your email.\nClick 'Check Again' after verifying.");
    ASSERT_EQ(prompt.custom_buttons.size(), 2);
    EXPECT_EQ(prompt.custom_buttons[0].text, "Check Again");
    EXPECT_EQ(prompt.custom_buttons[1].text, "Cancel");
    EXPECT_EQ(prompt.custom_buttons[1].role, QMessageBox::RejectRole);
    EXPECT_TRUE(verified_);
    EXPECT_EQ(last_text(), "Email verified! You're now logged in.");

    ASSERT_EQ(created.count(), 1);
    const std::string uid = created.at(0).at(0).toString().toStdString();
    EXPECT_EQ(rig.record(uid), json({{"email", pending_email_},
                                     {"user_id", "nina_k"},
                                     {"first_name", "Nina"},
                                     {"last_name", ""},
                                     {"age", 7}}));
    EXPECT_TRUE(rig.record(uid)["age"].is_number_integer());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(CreateAccountUITest, UnverifiedCheckLeavesTheWindowOpen)
{
    pending_email_ = AccountsRig::email("otto");
    CreateAccountUI window;
    QSignalSpy created(&window, &CreateAccountUI::account_created);
    check_again_on_prompt(false);
    window.show();
    fill(window, {pending_email_, "otto-pass", "", "", "otto", ""});
    window.create_account_button->click();

    EXPECT_EQ(dialogs.titles(), (QStringList{"Verify Email", "Not Verified"}));
    EXPECT_EQ(last_text(), "Email is still not verified.");
    EXPECT_EQ(created.count(), 0);
    EXPECT_TRUE(window.isVisible());

    // The record exists (without an age), so a second press reports the address as in use.
    const json users = rig.database.value_at("users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.begin().value(), json({{"email", pending_email_}, {"user_id", "otto"}, {"first_name", ""},
                                           {"last_name", ""}}));
    dialogs.clear();
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Email In Use"});

    // Cancel on the prompt does nothing more.
    dialogs.on_message(nullptr);
    dialogs.clear();
    rig.database.set_tree(nullptr);
    pending_email_ = AccountsRig::email("otto2");
    fill(window, {pending_email_, "otto-pass", "", "", "otto2", ""});
    dialogs.answer_custom("Cancel");
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Verify Email"});
    EXPECT_TRUE(window.isVisible());
}

TEST_F(CreateAccountUITest, AddressKnownOnlyToTheServiceIsRefusedThere)
{
    const std::string email = AccountsRig::email("paul");
    rig.sign_up(email, "paul-pass");
    CreateAccountUI window;
    fill(window, {email, "paul-pass-2", "", "", "paul", ""});
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Error"});
    EXPECT_EQ(last_text(), "Failed to create account. Firebase did not return expected credentials.");
    EXPECT_TRUE(rig.database.value_at("users").is_null());
}

// The authentication service answering badly, played by a stand-in.
TEST_F(CreateAccountUITest, ServiceFailuresAfterTheSignUp)
{
    StubServer service;
    rig.env.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(service.port()));
    const std::string toolkit = "/identitytoolkit\\.googleapis\\.com/v1/accounts:";
    service.route("POST", toolkit + "signUp",
                  StubAnswer::json(R"({"idToken":"id-1","refreshToken":"r-1","localId":"u-1","email":"q@example.com"})"));
    CreateAccountUI window;
    const Form form{"q@example.com", "q-pass-1", "", "", "q_user", ""};

    service.script("POST", toolkit + "sendOobCode", StubAnswer::dropped());
    fill(window, form);
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Warning"});
    EXPECT_EQ(last_text(), "Account created, but verification email failed to send.");
    EXPECT_EQ(rig.record("u-1")["user_id"], "q_user");

    // The refresh fails: the check reports it.
    rig.database.set_tree(nullptr);
    dialogs.clear();
    service.route("POST", toolkit + "sendOobCode", StubAnswer::json(R"({"email":"q@example.com"})"));
    service.route("POST", "/securetoken\\.googleapis\\.com/v1/token",
                  StubAnswer::json(R"({"error":{"code":400,"message":"TOKEN_EXPIRED"}})", 400));
    dialogs.answer_custom("Check Again");
    window.create_account_button->click();
    EXPECT_EQ(dialogs.titles(), (QStringList{"Verify Email", "Error"}));
    EXPECT_EQ(last_text(), "Verification check failed:\nTOKEN_EXPIRED");
    const auto sends = service.requests("POST", "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode");
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.back().param("key"), AccountsRig::kApiKey);
    EXPECT_EQ(json::parse(sends.back().body), json({{"requestType", "VERIFY_EMAIL"}, {"idToken", "id-1"}}));

    // A record that cannot be written goes to the crash handler, and no mail goes out.
    rig.database.set_tree(nullptr);
    dialogs.clear();
    service.clear_requests();
    rig.database.server().script("PUT", "/users/u-1\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    EXPECT_THROW(window.create_account(), std::runtime_error);
    EXPECT_EQ(service.count("POST", "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode"), 0u);
    EXPECT_TRUE(dialogs.messages().empty());

    // From the button, the failure is reported in the slot.
    ScopedRunLog run_log;
    rig.database.server().script("PUT", "/users/u-1\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(window.create_account_button->click());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(dialogs.titles(), QStringList{"Lumetto crashed"});
    EXPECT_TRUE(dialogs.messages()[0].detailed_text.startsWith("std::runtime_error: Could not write the new user record: "));
    EXPECT_TRUE(dialogs.messages()[0].detailed_text.contains("CreateAccountUI::create_account()"));
    EXPECT_NE(run_log.text().find("[FATAL] std::runtime_error: Could not write the new user record: "), std::string::npos);
    EXPECT_EQ(service.count("POST", "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode"), 0u);
}

TEST_F(CreateAccountUITest, BackClosesTheWindow)
{
    CreateAccountUI window;
    window.show();
    window.back_button->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(dialogs.messages().empty());
}

// From the login window's Create Account button to the hand-off, and the new
// user's first login.
TEST_F(CreateAccountUITest, NewAccountJourneyThroughTheLoginWindow)
{
    pending_email_ = AccountsRig::email("rosa");
    LoginUI login;
    login.show();
    QSignalSpy logged_in(&login, &LoginUI::login_successful);
    login.email_input->setText(QString::fromStdString(pending_email_));
    login.password_input->setText(" rosa-pass ");
    login.create_account_button->click();

    QPointer<CreateAccountUI> window = login.create_account_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(window->email_input->text().toStdString(), pending_email_);
    EXPECT_EQ(window->password_input->text(), "rosa-pass");
    window->username_input->setText("Rosa");
    window->age_input->setText("41");

    check_again_on_prompt(true);
    window->create_account_button->click();
    EXPECT_EQ(dialogs.titles(), (QStringList{"Verify Email", "Verified", "Success"}));
    EXPECT_EQ(last_text(), "Account created successfully!");
    ASSERT_EQ(logged_in.count(), 1);
    const std::string uid = logged_in.at(0).at(0).toString().toStdString();
    EXPECT_EQ(logged_in.at(0).at(1).toString(), AccountsRig::kKeySlot);
    EXPECT_EQ(rig.backend.places_of(uid), 1);
    EXPECT_EQ(rig.record(uid)["age"], 41);
    EXPECT_TRUE(login.isVisible()); // the application object closes it, not the window itself
    run_deferred_deletes();
    EXPECT_FALSE(window); // closed and gone

    // The next login meets the terms box first.
    dialogs.on_message(nullptr);
    dialogs.clear();
    dialogs.answer_custom("I Accept");
    login.email_input->setText("ROSA");
    login.login_button->click();
    EXPECT_EQ(dialogs.titles(), (QStringList{"Accept Terms", "Success"}));
    EXPECT_EQ(last_text(), "Access granted. Welcome to Lumetto, Rosa");
    EXPECT_EQ(logged_in.count(), 2);
    EXPECT_EQ(rig.backend.places_of(uid), 2);
}

TEST_F(CreateAccountUITest, AVerySlowDatabaseEndsTheAttemptWithItsInUseBox)
{
    CreateAccountUI window;
    rig.database.server().set_latency_ms(14000);
    fill(window, {AccountsRig::email("patient"), "secret1", "", "", "patient", ""});
    const auto started = std::chrono::steady_clock::now();
    window.create_account_button->click();
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), UserActionDeadline::kCallMs + 2000);
    // A query that fails counts the address as taken.
    EXPECT_EQ(dialogs.titles(), QStringList{"Email In Use"});
    for (const RecordedRequest& request : rig.database.server().requests())
        EXPECT_EQ(request.method, "GET") << request.path;
}
