#pragma once

#include "Authcation/FirebaseAuth.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

class CreateAccountUI;
class QLineEdit;
class QPushButton;

// The first window: signs the user in by e-mail address or user name, insists
// on a verified address and accepted terms, obtains the user's server and
// hands the user on through `login_successful`. It does not close itself.
class LoginUI : public QWidget {
    Q_OBJECT
public:
    explicit LoginUI(QWidget* parent = nullptr);
    ~LoginUI() override;

    // The e-mail address the first field stands for: the text itself when it
    // holds an "@" and a ".", else the e-mail of the record whose user name
    // matches it without regard to case; nothing when none does.
    std::optional<std::string> resolve_login_input(const QString& text);

    // The acceptance time as stored: UTC ISO 8601 with a six-digit fraction of
    // a second (left out when zero) and a trailing "Z".
    static std::string terms_timestamp(std::chrono::system_clock::time_point when);

    // The account creation window opened last (null once it has closed).
    CreateAccountUI* create_account_window() const;

    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* login_button = nullptr;
    QPushButton* create_account_button = nullptr;

signals:
    // The uid and the key slot name: the name of the environment variable
    // that holds the assigned server's image-service key, never the key.
    void login_successful(const QString& uid, const QString& key_slot_name);

public slots:
    void login();
    void create_account();
    void handle_account_created(const QString& uid);

private:
    // Whether the account's e-mail address is verified; when it is not, offers
    // to send the verification mail again. False when the login stops here.
    bool email_verified(const std::string& id_token);
    // The `user_id` of the user's record (empty when it has none), or nothing
    // after telling the user the record is missing. Throws when the read fails.
    std::optional<QString> display_name_of(const std::string& uid);
    // Whether this build knows the key slot; when not, asks for an update.
    bool key_slot_supported(const std::string& key_slot);
    // Shows the Accept Terms box unless `users/<uid>/info` says the terms were
    // accepted; true when the login may go on.
    bool ensure_terms_accepted(const std::string& uid);
    // The assigned key slot name, or nothing after telling the user.
    std::optional<std::string> assign_server_or_warn(const std::string& uid);

    FirebaseAuth firebase_auth_;
    std::string web_api_key_;
    QPointer<CreateAccountUI> create_account_window_;
};
