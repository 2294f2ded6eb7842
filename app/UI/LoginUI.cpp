#include "UI/LoginUI.h"

#include "Authcation/VerificationEmail.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/Env.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/UserActionDeadline.h"
#include "UI/CreateAccountUI.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <ctime>
#include <stdexcept>

using nlohmann::json;

namespace {

const char* const kLoginFailed = "Login Failed";

enum TermsButton { OpenTerms = 0, OpenPrivacy = 1, IAccept = 2, CancelTerms = 3 };

QString q(const std::string& text) { return QString::fromStdString(text); }

bool record_missing(const json& value)
{
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty()) ||
           (value.is_string() && value.get<std::string>().empty());
}

} // namespace

LoginUI::LoginUI(QWidget* parent) : QWidget(parent), web_api_key_(Env::value("FIREBASE_API_KEY"))
{
    setWindowTitle("Welcome to Lumetto");
    setGeometry(100, 100, 420, 320);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* heading = new QLabel("<h1>Welcome to Lumetto</h1>", this);
    heading->setTextFormat(Qt::RichText);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    email_input = new QLineEdit(this);
    email_input->setPlaceholderText("Email or Username");
    email_input->setText(q(Settings::demo_email())); // a demo set-up names its account
    layout->addWidget(email_input);

    password_input = new QLineEdit(this);
    password_input->setPlaceholderText("Password");
    password_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_input);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(15);
    login_button = new QPushButton("Login", this);
    login_button->setProperty("class", "primary-btn");
    create_account_button = new QPushButton("Create Account", this);
    buttons->addWidget(login_button);
    buttons->addWidget(create_account_button);
    layout->addLayout(buttons);

    // A failure that login() throws on purpose is reported from here.
    connect(login_button, &QPushButton::clicked, this, CrashReporter::guarded(this, &LoginUI::login));
    connect(create_account_button, &QPushButton::clicked, this, &LoginUI::create_account);
    connect(password_input, &QLineEdit::returnPressed, this, CrashReporter::guarded(this, &LoginUI::login));
    if (!email_input->text().isEmpty())
        password_input->setFocus();
}

LoginUI::~LoginUI()
{
    delete create_account_window_.data();
}

CreateAccountUI* LoginUI::create_account_window() const { return create_account_window_.data(); }

std::string LoginUI::terms_timestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string stamp = text;
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%06ld", fraction);
        stamp += digits;
    }
    return stamp + "Z";
}

std::optional<std::string> LoginUI::resolve_login_input(const QString& text)
{
    if (text.contains('@') && text.contains('.'))
        return text.toStdString();

    // Read with the answer's member order: the first matching record in the
    // order the database sent them wins.
    const DbOrderedResult users = firebase_auth_.db_ref.get_ordered();
    if (!users.ok()) {
        Log::print("Error resolving username to email: " + users.error);
        return std::nullopt;
    }
    if (users.value.is_null())
        return std::nullopt;
    if (!users.value.is_object()) {
        Log::print("Error resolving username to email: the users node is not a map of records");
        return std::nullopt;
    }
    const QString wanted = text.toLower();
    for (const auto& [uid, record] : users.value.items()) {
        (void)uid;
        if (!record.is_object())
            continue; // not a user record; nothing to match
        const auto user_id = record.find("user_id");
        const QString name = (user_id != record.end() && user_id->is_string()) ? q(user_id->get<std::string>()) : QString();
        if (name.toLower() != wanted)
            continue;
        const auto email = record.find("email");
        if (email == record.end() || !email->is_string())
            return std::nullopt;
        return email->get<std::string>();
    }
    return std::nullopt;
}

void LoginUI::login()
{
    const UserActionDeadline deadline;
    const QString identifier = email_input->text().trimmed();
    const std::string password = password_input->text().trimmed().toStdString();

    const std::optional<std::string> email = resolve_login_input(identifier);
    if (!email) {
        Dialogs::warning(this, kLoginFailed, "Username or email not found.");
        return;
    }

    const AuthResult signed_in = firebase_auth_.auth ? firebase_auth_.auth->sign_in(*email, password) : AuthResult{};
    const std::string id_token = signed_in.text("idToken");
    const std::string uid = signed_in.text("localId");
    if (!firebase_auth_.auth || !signed_in.ok() || id_token.empty() || uid.empty()) {
        Dialogs::warning(this, kLoginFailed, "Invalid credentials.");
        return;
    }
    if (!email_verified(id_token))
        return;
    const std::optional<QString> display_name = display_name_of(uid);
    if (!display_name || !ensure_terms_accepted(uid))
        return;
    const std::optional<std::string> key_slot = assign_server_or_warn(uid);
    if (!key_slot || !key_slot_supported(*key_slot))
        return;

    QString welcome = "Access granted. Welcome to Lumetto";
    if (!display_name->isEmpty())
        welcome += ", " + *display_name;
    Dialogs::information(this, "Success", welcome);
    emit login_successful(q(uid), q(*key_slot));
}

bool LoginUI::email_verified(const std::string& id_token)
{
    const AuthResult account = firebase_auth_.auth->get_account_info(id_token);
    if (!account.ok()) {
        Dialogs::warning(this, "Error", q("Could not confirm verification status:\n" + account.error));
        return false;
    }
    if (FirebaseAuthClient::email_verified(account))
        return true;
    const auto choice = Dialogs::question(this, "Verify Email",
                                          "Your email is not verified yet. Resend verification email?",
                                          QMessageBox::Yes | QMessageBox::No);
    if (choice == QMessageBox::Yes) {
        if (VerificationEmail::send(web_api_key_, id_token))
            Dialogs::information(this, "Sent", "Verification email re-sent. Please check your inbox.");
        else
            Dialogs::warning(this, "Error", "Failed to send verification email.");
    }
    return false;
}

std::optional<QString> LoginUI::display_name_of(const std::string& uid)
{
    // A failed read of the record is not a login failure the user can mend:
    // it goes to the application's crash handler.
    const DbResult record = firebase_auth_.db_ref.child(uid).get();
    if (!record.ok())
        throw std::runtime_error("Could not read the user record: " + record.error);
    if (record_missing(record.value) || !record.value.is_object()) {
        Dialogs::warning(this, kLoginFailed, q("Account record missing. Contact " + Settings::support_email() + "."));
        return std::nullopt;
    }
    const auto user_id = record.value.find("user_id");
    return (user_id != record.value.end() && user_id->is_string()) ? q(user_id->get<std::string>()) : QString();
}

bool LoginUI::key_slot_supported(const std::string& key_slot)
{
    if (Env::is_set(key_slot))
        return true;
    Dialogs::warning(this, "Update Required",
                     "A new server has been added that your app version doesn't support.\n"
                     "Please download the latest version from our website.");
    QDesktopServices::openUrl(QUrl(q(Settings::download_url())));
    return false;
}

bool LoginUI::ensure_terms_accepted(const std::string& uid)
{
    const DbRef info = firebase_auth_.db_ref.child(uid).child("info");
    const DbResult current = info.get();
    if (!current.ok()) {
        Dialogs::warning(this, "Error", q("Could not verify Terms acceptance:\n" + current.error));
        return false;
    }
    if (current.value.is_object()) {
        const auto accepted = current.value.find("termsAccepted");
        if (accepted != current.value.end() && accepted->is_boolean() && accepted->get<bool>())
            return true;
    }

    MessageBoxRequest box;
    box.icon = QMessageBox::Question;
    box.parent = this;
    box.title = "Accept Terms";
    box.text = "You must accept the Terms and Conditions and Privacy Policy to continue.";
    box.buttons = QMessageBox::NoButton;
    box.custom_buttons = {{"Open Terms", QMessageBox::ActionRole},
                          {"Open Privacy", QMessageBox::ActionRole},
                          {"I Accept", QMessageBox::AcceptRole},
                          {"Cancel", QMessageBox::RejectRole}};
    const MessageBoxAnswer answer = Dialogs::message_box(box);

    switch (answer.custom_index) {
    case OpenTerms:
        QDesktopServices::openUrl(QUrl::fromLocalFile(q(Settings::terms_path())));
        return false;
    case OpenPrivacy:
        QDesktopServices::openUrl(QUrl::fromLocalFile(q(Settings::privacy_path())));
        return false;
    case IAccept:
        break;
    default: // Cancel, or the box was closed
        return false;
    }

    const json accepted = {{"termsAccepted", true},
                           {"termsAcceptedAt", terms_timestamp(std::chrono::system_clock::now())}};
    const DbResult written = info.update(accepted);
    if (!written.ok()) {
        Dialogs::warning(this, "Error", q("Could not verify Terms acceptance:\n" + written.error));
        return false;
    }
    return true;
}

std::optional<std::string> LoginUI::assign_server_or_warn(const std::string& uid)
{
    const auto [server_id, key_slot] = firebase_auth_.assign_server(uid);
    if (!server_id || server_id->empty() || !key_slot || key_slot->empty()) {
        Dialogs::warning(this, kLoginFailed, "Could not assign server. Please try again.");
        return std::nullopt;
    }
    return key_slot;
}

void LoginUI::create_account()
{
    if (create_account_window_) {
        // Only the window opened last is kept; an earlier one goes away.
        create_account_window_->close();
    }
    auto* window = new CreateAccountUI(email_input->text().trimmed(), password_input->text().trimmed());
    window->setAttribute(Qt::WA_DeleteOnClose);
    connect(window, &CreateAccountUI::account_created, this, &LoginUI::handle_account_created);
    create_account_window_ = window;
    window->show();
}

void LoginUI::handle_account_created(const QString& uid)
{
    const UserActionDeadline deadline;
    const std::optional<std::string> key_slot = assign_server_or_warn(uid.toStdString());
    if (!key_slot)
        return;
    Dialogs::information(this, "Success", "Account created successfully!");
    emit login_successful(uid, q(*key_slot));
}
