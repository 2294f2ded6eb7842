#include "UI/AppleMusicControl.h"

#include "Authcation/AppleAuth.h"
#include "Authcation/FirebaseAuth.h"
#include "Authcation/firebase_config.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/UserActionDeadline.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// The text at `node`; empty when absent or not a text. Throws when the read fails.
std::string read_text(const DbRef& node)
{
    const DbResult result = node.get();
    if (!result.ok())
        throw std::runtime_error(result.error);
    return result.value.is_string() ? result.value.get<std::string>() : std::string();
}

} // namespace

AppleMusicControl::AppleMusicControl(const QString& user_id, QWidget* parent)
    : PlaybackControls(parent), user_id_(user_id.toStdString())
{
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(QStringLiteral("Apple Music connected. Click below to launch player."), this);
    open_button_ = new QPushButton(QStringLiteral("Open Apple Music Player"), this);
    layout->addWidget(label_);
    layout->addWidget(open_button_);
    connect(open_button_, &QPushButton::clicked, this, &AppleMusicControl::launch_browser);
    load_tokens();
}

void AppleMusicControl::load_tokens()
{
    const UserActionDeadline deadline;
    try {
        // Renews the developer token in appleTempToken when it has expired.
        AppleAuth{};
        const std::shared_ptr<RealtimeDatabase> database = firebase_config::db();
        if (!database)
            throw std::runtime_error("the database client is not available");
        const StoredAppleMusicToken user_token = FirebaseAuth().apple_music_token(user_id_);
        if (user_token.failed())
            throw std::runtime_error(user_token.error);
        const std::string developer_token = read_text(database->reference("appleTempToken").child("token"));
        if (user_token.present() && !developer_token.empty()) {
            Log::info("Apple Music tokens found.");
        } else {
            hide();
            Log::warning("Missing Apple Music tokens in Firebase.");
        }
    } catch (const std::exception& e) {
        Log::error(std::string("Error loading Apple Music tokens: ") + e.what());
        hide();
    }
}

QString AppleMusicControl::player_page_url(const QString& user_id)
{
    return QString::fromStdString(Settings::product_site_url() + "/music_player.html?user_id=" +
                                  HttpClient::url_encode(user_id.toStdString()));
}

void AppleMusicControl::launch_browser()
{
    const QString url = player_page_url(QString::fromStdString(user_id_));
    QDesktopServices::openUrl(QUrl::fromEncoded(url.toUtf8()));
    Log::info("[AppleMusicControl] Launching browser for Apple Music: " + url.toStdString());
}
