#pragma once

#include "Authcation/FirebaseAuth.h"

#include <QString>
#include <QWidget>

#include <string>

class QLineEdit;
class QPushButton;

// The window in which a new user creates an account: validates the form,
// makes sure the e-mail address and the user name are free, creates the
// account and its record, sends the verification e-mail and lets the user
// confirm the verification. `account_created` fires once the address is
// verified; the window then closes.
class CreateAccountUI : public QWidget {
    Q_OBJECT
public:
    explicit CreateAccountUI(const QString& email = {}, const QString& password = {}, QWidget* parent = nullptr);

    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QLineEdit* first_name_input = nullptr;
    QLineEdit* last_name_input = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* age_input = nullptr;
    QPushButton* create_account_button = nullptr;
    QPushButton* back_button = nullptr;

signals:
    void account_created(const QString& uid);

public slots:
    void create_account();
    void go_back();

private:
    // The "Verify Email" prompt for the account just made.
    void show_verification_prompt(const std::string& uid, const std::string& refresh_token);
    void check_verification(const std::string& uid, const std::string& refresh_token);
    void warn(const QString& title, const QString& text);

    FirebaseAuth firebase_auth_;
    std::string web_api_key_;
};
