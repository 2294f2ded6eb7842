#include "UI/CreateAccountUI.h"

#include "Authcation/AccountFields.h"
#include "Authcation/VerificationEmail.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/Env.h"
#include "Core/UserActionDeadline.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

using nlohmann::json;

namespace {

enum VerifyButton { CheckAgain = 0 };

QLineEdit* add_field(QWidget* owner, QVBoxLayout* layout, const char* placeholder)
{
    auto* field = new QLineEdit(owner);
    field->setPlaceholderText(placeholder);
    layout->addWidget(field);
    return field;
}

} // namespace

CreateAccountUI::CreateAccountUI(const QString& email, const QString& password, QWidget* parent)
    : QWidget(parent, Qt::Window), web_api_key_(Env::value("FIREBASE_API_KEY"))
{
    setWindowTitle("Create Account");
    setGeometry(100, 100, 400, 500);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* heading = new QLabel("<h1>Create Your Account</h1>", this);
    heading->setTextFormat(Qt::RichText);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    email_input = add_field(this, layout, "Email");
    email_input->setText(email);
    password_input = add_field(this, layout, "Password");
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setText(password);
    first_name_input = add_field(this, layout, "First Name");
    last_name_input = add_field(this, layout, "Last Name");
    username_input = add_field(this, layout, "Username (must be unique)");
    age_input = add_field(this, layout, "Age");

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(15);
    create_account_button = new QPushButton("Create Account", this);
    create_account_button->setProperty("class", "primary-btn");
    back_button = new QPushButton("Back", this);
    buttons->addWidget(create_account_button);
    buttons->addWidget(back_button);
    layout->addLayout(buttons);

    // A failure that create_account() throws on purpose is reported from here.
    connect(create_account_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &CreateAccountUI::create_account));
    connect(back_button, &QPushButton::clicked, this, &CreateAccountUI::go_back);
}

void CreateAccountUI::warn(const QString& title, const QString& text) { Dialogs::warning(this, title, text); }

void CreateAccountUI::create_account()
{
    const UserActionDeadline deadline;
    const QString email = email_input->text().trimmed();
    const QString password = password_input->text().trimmed();
    const QString first_name = first_name_input->text().trimmed();
    const QString last_name = last_name_input->text().trimmed();
    const QString username = username_input->text().trimmed();
    const QString age_text = age_input->text().trimmed();

    if (email.isEmpty() || password.isEmpty() || username.isEmpty())
        return warn("Input Error", "Email, password, and username are required.");
    if (!email.contains('@') || !email.contains('.'))
        return warn("Invalid Email", "Please enter a valid email address.");
    if (password.toUcs4().size() < 6)
        return warn("Weak Password", "Password must be at least 6 characters long.");
    std::optional<std::uint64_t> age;
    if (!age_text.isEmpty()) {
        age = AccountFields::parse_age(age_text);
        if (!age)
            return warn("Invalid Age", "Please enter a valid age.");
    }
    if (!firebase_auth_.is_value_unique("email", email.toStdString()))
        return warn("Email In Use", "This email is already in use. Please use another.");
    if (!firebase_auth_.is_value_unique("user_id", username.toStdString()))
        return warn("Username Taken", "This username is already in use. Please choose another.");
    if (!AccountFields::is_user_name(username))
        return warn("Invalid Username", "Username can only contain letters, numbers, and underscores.");

    const std::optional<json> created = firebase_auth_.create_user(email.toStdString(), password.toStdString());
    const auto field = [&created](const char* key) -> std::string {
        if (!created || !created->is_object())
            return {};
        const auto it = created->find(key);
        return (it != created->end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    const std::string id_token = field("idToken");
    const std::string uid = field("localId");
    const std::string refresh_token = field("refreshToken");
    if (id_token.empty() || uid.empty() || refresh_token.empty())
        return warn("Error", "Failed to create account. Firebase did not return expected credentials.");

    json record = {{"email", email.toStdString()},
                   {"user_id", username.toStdString()},
                   {"first_name", first_name.toStdString()},
                   {"last_name", last_name.toStdString()}};
    if (age)
        record["age"] = *age;
    // A record that cannot be written is no form error: it goes to the
    // application's crash handler, and the account stays without a record.
    const DbResult written = firebase_auth_.db_ref.child(uid).set(record);
    if (!written.ok())
        throw std::runtime_error("Could not write the new user record: " + written.error);

    if (!VerificationEmail::send(web_api_key_, id_token))
        return warn("Warning", "Account created, but verification email failed to send.");
    show_verification_prompt(uid, refresh_token);
}

void CreateAccountUI::show_verification_prompt(const std::string& uid, const std::string& refresh_token)
{
    MessageBoxRequest box;
    box.icon = QMessageBox::Information;
    box.parent = this;
    box.title = "Verify Email";
    box.text = "A verification link was sent to your email.\nClick 'Check Again' after verifying.";
    box.buttons = QMessageBox::NoButton;
    // Qt gives a retry button the accept role.
    box.custom_buttons = {{"Check Again", QMessageBox::AcceptRole}, {"Cancel", QMessageBox::RejectRole}};
    const MessageBoxAnswer answer = Dialogs::message_box(box);
    if (answer.custom_index == CheckAgain)
        check_verification(uid, refresh_token);
}

void CreateAccountUI::check_verification(const std::string& uid, const std::string& refresh_token)
{
    const auto failed = [this](const std::string& error) {
        warn("Error", QString::fromStdString("Verification check failed:\n" + error));
    };
    if (!firebase_auth_.auth)
        return failed("the authentication client is not available");
    const AuthResult refreshed = firebase_auth_.auth->refresh(refresh_token);
    if (!refreshed.ok())
        return failed(refreshed.error);
    std::string id_token = refreshed.text("idToken");
    if (id_token.empty())
        id_token = refreshed.text("id_token");
    if (id_token.empty())
        return failed("the refresh answer holds no ID token");
    const AuthResult account = firebase_auth_.auth->get_account_info(id_token);
    if (!account.ok())
        return failed(account.error);

    if (!FirebaseAuthClient::email_verified(account))
        return warn("Not Verified", "Email is still not verified.");
    Dialogs::information(this, "Verified", "Email verified! You're now logged in.");
    emit account_created(QString::fromStdString(uid));
    close();
}

void CreateAccountUI::go_back() { close(); }
