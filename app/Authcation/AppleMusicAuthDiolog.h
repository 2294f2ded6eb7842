#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class PeriodicCall;
class QLabel;
class QPushButton;
class QTimer;

// Connects a user's Apple Music: opens the product web site's Apple Music
// login page in the browser and polls the user's record once a second until
// the page has written the user token there. Also offers the disconnect.
//
// The poll lives while the dialog is open: closing, cancelling or finishing
// the dialog ends it, so every "Connect" makes exactly one poll.
class AppleMusicAuthDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kPollIntervalMs = 1000;

    // Throws std::runtime_error when the user's record cannot be read.
    explicit AppleMusicAuthDialog(const QString& user_id, QWidget* parent = nullptr);
    ~AppleMusicAuthDialog() override;

    void open_login_page();
    void check_for_token();
    void disconnect_apple_music();

    // Deletes the user's Apple Music connection; tells the user over `parent`
    // when one is given. Never throws.
    static void disconnect_user(const QString& user_id, QWidget* parent = nullptr);

    // A dialog that found the user connected at construction has finished
    // already: exec() returns its result without showing anything.
    int exec() override;
    void setVisible(bool visible) override;
    void done(int result) override;

    bool token_poll_active() const;
    static QString login_page_url(const QString& user_id);

signals:
    void apple_music_connected(const QString& token);

private:
    std::string user_id_;
    QTimer* poll_timer_ = nullptr;
    // The poll's read: about a second, backing off while the database does not answer.
    std::unique_ptr<PeriodicCall> token_poll_;
    QLabel* status_label_ = nullptr;
    QPushButton* disconnect_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    bool finished_at_construction_ = false;
    bool closed_ = false;
};
