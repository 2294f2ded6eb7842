#pragma once

#include "Authcation/FirebaseAuth.h"

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// The dialog in which a logged-in user edits the personal part of the record
// (names, user name, age) and asks for a password-reset e-mail. Saving merges
// into the record; other keys are never touched.
class UserProfile : public QDialog {
    Q_OBJECT
public:
    explicit UserProfile(const QString& user_id, QWidget* parent = nullptr);

    QLineEdit* first_name_input = nullptr;
    QLineEdit* last_name_input = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* age_input = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* reset_password_button = nullptr;

public slots:
    void load_user_data();
    void save_changes();
    void reset_password();

private:
    DbRef record() const;

    FirebaseAuth firebase_auth_;
    std::string user_id_;
};
