#include "Authcation/AppleMusicAuthDiolog.h"

#include "Authcation/AppleAuth.h"
#include "Authcation/firebase_config.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/PeriodicCall.h"
#include "Core/Settings.h"
#include "Core/UserActionDeadline.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <stdexcept>

using nlohmann::json;

namespace {

DbRef user_node(const std::string& user_id)
{
    const std::shared_ptr<RealtimeDatabase> database = firebase_config::db();
    if (!database)
        throw std::runtime_error("the database client is not available");
    return database->reference("users").child(user_id);
}

void check(const DbResult& result)
{
    if (!result.ok())
        throw std::runtime_error(result.error);
}

// Deletes the whole appleMusic node, then info/platform.
void delete_connection(const std::string& user_id)
{
    const DbRef user = user_node(user_id);
    check(user.child("appleMusic").remove());
    check(user.child("info").child("platform").remove());
}

} // namespace

AppleMusicAuthDialog::AppleMusicAuthDialog(const QString& user_id, QWidget* parent)
    : QDialog(parent), user_id_(user_id.toStdString())
{
    setWindowTitle(QStringLiteral("Apple Music Login"));
    resize(400, 180);
    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(kPollIntervalMs);
    token_poll_ = std::make_unique<PeriodicCall>(poll_timer_, kPollIntervalMs, "Apple Music token poll");
    connect(poll_timer_, &QTimer::timeout, this, CrashReporter::guarded(this, &AppleMusicAuthDialog::check_for_token));

    auto* layout = new QVBoxLayout(this);
    status_label_ = new QLabel(QStringLiteral("Please complete login in your browser..."), this);
    disconnect_button_ = new QPushButton(QStringLiteral("Disconnect Apple Music"), this);
    cancel_button_ = new QPushButton(QStringLiteral("Cancel"), this);
    layout->addWidget(status_label_);
    layout->addWidget(disconnect_button_);
    layout->addWidget(cancel_button_);
    connect(disconnect_button_, &QPushButton::clicked, this,
            CrashReporter::guarded(this, &AppleMusicAuthDialog::disconnect_apple_music));
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);

    const UserActionDeadline deadline;
    // A failing read is left to the caller's handler for uncaught failures.
    const DbResult record = user_node(user_id_).child("appleMusic").get();
    check(record);
    const json& apple_music = record.value;
    if (apple_music.is_object()) {
        const auto token = apple_music.find("userToken");
        if (token != apple_music.end() && token->is_string() && !token->get<std::string>().empty()) {
            Dialogs::information(this, QStringLiteral("Already Connected"),
                                 QStringLiteral(" Apple Music is already connected."));
            finished_at_construction_ = true;
            QDialog::done(QDialog::Accepted);
            return;
        }
    }

    // Makes sure appleTempToken holds a valid developer token before the page opens.
    AppleAuth{};
    open_login_page();
    poll_timer_->start();
}

AppleMusicAuthDialog::~AppleMusicAuthDialog() = default;

QString AppleMusicAuthDialog::login_page_url(const QString& user_id)
{
    return QString::fromStdString(Settings::product_site_url() + "/music_login.html?user_id=" +
                                  HttpClient::url_encode(user_id.toStdString()));
}

void AppleMusicAuthDialog::open_login_page()
{
    const QString url = login_page_url(QString::fromStdString(user_id_));
    QDesktopServices::openUrl(QUrl::fromEncoded(url.toUtf8()));
    Log::print("[AppleMusicAuthDialog] Opening browser: " + url.toStdString());
}

void AppleMusicAuthDialog::check_for_token()
{
    const bool was_polling = poll_timer_->isActive();
    try {
        const DbRef user = user_node(user_id_);
        DbResult record;
        token_poll_->run([&] {
            record = user.child("appleMusic").get();
            return record.ok() ? PeriodicCall::Outcome::Succeeded : PeriodicCall::Outcome::Failed;
        });
        check(record);
        if (!record.value.is_object())
            return;
        const auto entry = record.value.find("userToken");
        if (entry == record.value.end())
            return;

        // The token is there: connecting is an action of its own, with a user action's budget.
        const UserActionDeadline deadline;
        poll_timer_->stop();
        check(user.child("info").update({{"platform", "apple"}}));
        Log::print("[AppleMusicAuthDialog] Token detected");
        const QString token = QString::fromStdString(entry->is_string() ? entry->get<std::string>() : entry->dump());
        emit apple_music_connected(token);
        Dialogs::information(this, QStringLiteral("Connected"), QStringLiteral(" Apple Music login successful."));
        accept();
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleMusicAuthDialog] \uFE0FError checking token: ") + e.what());
        // A failure after the token was seen must not end the poll: the next tick tries again.
        if (was_polling && !poll_timer_->isActive() && !closed_)
            poll_timer_->start();
    }
}

void AppleMusicAuthDialog::disconnect_apple_music()
{
    const UserActionDeadline deadline;
    try {
        delete_connection(user_id_);
    } catch (const std::exception& e) {
        Dialogs::warning(this, QStringLiteral("Error"), QStringLiteral("Failed to disconnect: ") + QString::fromStdString(e.what()));
        return;
    }
    Dialogs::information(this, QStringLiteral("Disconnected"), QStringLiteral("\uFE0F Apple Music has been disconnected."));
    accept();
}

void AppleMusicAuthDialog::disconnect_user(const QString& user_id, QWidget* parent)
{
    const UserActionDeadline deadline;
    try {
        delete_connection(user_id.toStdString());
        Log::print("[AppleMusicAuthDialog]  Apple Music disconnected for user " + user_id.toStdString());
        if (parent)
            Dialogs::information(parent, QStringLiteral("Disconnected"),
                                 QStringLiteral(" Apple Music has been disconnected."));
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleMusicAuthDialog]  Error disconnecting Apple Music: ") + e.what());
        if (parent)
            Dialogs::warning(parent, QStringLiteral("Error"),
                             QStringLiteral("Failed to disconnect: ") + QString::fromStdString(e.what()));
    }
}

int AppleMusicAuthDialog::exec()
{
    if (finished_at_construction_)
        return result();
    return QDialog::exec();
}

void AppleMusicAuthDialog::setVisible(bool visible)
{
    if (visible && finished_at_construction_)
        return;
    QDialog::setVisible(visible);
}

void AppleMusicAuthDialog::done(int result)
{
    closed_ = true;
    poll_timer_->stop();
    QDialog::done(result);
}

bool AppleMusicAuthDialog::token_poll_active() const { return poll_timer_->isActive(); }
