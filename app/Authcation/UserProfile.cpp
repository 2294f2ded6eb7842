#include "Authcation/UserProfile.h"

#include "Authcation/AccountFields.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/UserActionDeadline.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

using nlohmann::json;

namespace {

QLineEdit* add_field(QWidget* owner, QVBoxLayout* layout, const char* placeholder)
{
    auto* field = new QLineEdit(owner);
    field->setPlaceholderText(placeholder);
    layout->addWidget(field);
    return field;
}

} // namespace

UserProfile::UserProfile(const QString& user_id, QWidget* parent)
    : QDialog(parent), user_id_(user_id.toStdString())
{
    setWindowTitle("User Profile");
    setMinimumWidth(400);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* heading = new QLabel("<h1>Edit Profile</h1>", this);
    heading->setTextFormat(Qt::RichText);
    layout->addWidget(heading);

    first_name_input = add_field(this, layout, "First Name");
    last_name_input = add_field(this, layout, "Last Name");
    username_input = add_field(this, layout, "Username");
    age_input = add_field(this, layout, "Age");

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    save_button = new QPushButton("Save Changes", this);
    save_button->setProperty("class", "primary-btn");
    reset_password_button = new QPushButton("Reset Password", this);
    reset_password_button->setProperty("class", "danger");
    // Enter in a field must not close the dialog by way of a default button.
    save_button->setAutoDefault(false);
    reset_password_button->setAutoDefault(false);
    buttons->addWidget(save_button);
    buttons->addWidget(reset_password_button);
    layout->addLayout(buttons);

    connect(save_button, &QPushButton::clicked, this, &UserProfile::save_changes);
    // A failure that reset_password() throws on purpose is reported from here.
    connect(reset_password_button, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &UserProfile::reset_password));

    load_user_data();
}

DbRef UserProfile::record() const { return firebase_auth_.db_ref.child(user_id_); }

void UserProfile::load_user_data()
{
    const UserActionDeadline deadline;
    // A failed read has no box of its own: it goes to the application's crash handler.
    const DbResult answer = record().get();
    if (!answer.ok())
        throw std::runtime_error("Could not read the user profile: " + answer.error);
    if (!answer.value.is_object())
        return;
    first_name_input->setText(AccountFields::display_text(answer.value, "first_name"));
    last_name_input->setText(AccountFields::display_text(answer.value, "last_name"));
    username_input->setText(AccountFields::display_text(answer.value, "user_id"));
    age_input->setText(AccountFields::display_text(answer.value, "age"));
}

void UserProfile::save_changes()
{
    const UserActionDeadline deadline;
    const QString first_name = first_name_input->text().trimmed();
    const QString last_name = last_name_input->text().trimmed();
    const QString username = username_input->text().trimmed();
    const QString age_text = age_input->text().trimmed();

    if (!username.isEmpty() && !AccountFields::is_user_name(username)) {
        Dialogs::warning(this, "Error", "Username can only contain letters, numbers, and underscores.");
        return;
    }
    const std::optional<std::uint64_t> age = AccountFields::parse_age(age_text);
    if (!age_text.isEmpty() && !age) {
        Dialogs::warning(this, "Error", "Age must be a number.");
        return;
    }

    const json changes = {{"first_name", first_name.toStdString()},
                          {"last_name", last_name.toStdString()},
                          {"user_id", username.toStdString()},
                          {"age", age ? json(*age) : json(nullptr)}};
    const DbResult written = record().update(changes);
    if (written.ok())
        Dialogs::information(this, "Success", "Profile updated successfully.");
    else
        Dialogs::warning(this, "Error", QString::fromStdString("Failed to update profile: " + written.error));
}

void UserProfile::reset_password()
{
    const UserActionDeadline deadline;
    const DbResult answer = record().child("email").get();
    if (!answer.ok())
        throw std::runtime_error("Could not read the account's e-mail address: " + answer.error);
    if (!answer.value.is_string() || answer.value.get<std::string>().empty())
        return;
    const std::string email = answer.value.get<std::string>();
    const AuthResult sent = firebase_auth_.auth ? firebase_auth_.auth->send_password_reset_email(email)
                                                : AuthResult{0, json::object(), "the authentication client is not available"};
    if (sent.ok())
        Dialogs::information(this, "Sent", QString::fromStdString("Password reset email sent to " + email + "."));
    else
        Dialogs::warning(this, "Error", QString::fromStdString("Failed to send reset email: " + sent.error));
}
