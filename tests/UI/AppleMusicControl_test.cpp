#include "UI/AppleMusicControl.h"

#include "Authcation/AppleAuth.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "Core/UserActionDeadline.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <chrono>

using nlohmann::json;

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class AppleMusicControlTest : public ::testing::Test {
protected:
    AppleMusicControlTest()
    {
        env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example");
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", dir.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
        AppleAuth::set_overrides_for_testing(dir.file("dev_token_cache.json"), clock);
    }
    ~AppleMusicControlTest() override { AppleAuth::set_overrides_for_testing({}, nullptr); }

    EnvGuard env;
    TempDir dir;
    AppleTestDatabase db;
    UrlCatcher browser;
    LogCapture log;
    QWidget panel; // the control panel it is mounted in
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(1'700'000'000.0);
};

TEST_F(AppleMusicControlTest, ShowsItselfWhenBothTokensAreThere)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    AppleMusicControl control(QStringLiteral("u1"), &panel);

    EXPECT_FALSE(control.isHidden());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "INFO: Apple Music tokens found."));
    ASSERT_TRUE(control.findChild<QLabel*>());
    EXPECT_EQ(control.findChild<QLabel*>()->text(), "Apple Music connected. Click below to launch player.");
    ASSERT_TRUE(control.findChild<QPushButton*>());
    EXPECT_EQ(control.findChild<QPushButton*>()->text(), "Open Apple Music Player");
    // Constructing it made sure a developer token is in place for the player page.
    EXPECT_TRUE(db.value_at("appleTempToken/token").is_string());
    EXPECT_FALSE(log.contains("user-token"));
}

TEST_F(AppleMusicControlTest, HidesItselfWhenATokenIsMissing)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", ""}});
    AppleMusicControl without_user_token(QStringLiteral("u1"), &panel);
    EXPECT_TRUE(without_user_token.isHidden());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "WARNING: Missing Apple Music tokens in Firebase."));

    // No key to make a developer token with: appleTempToken stays empty.
    log.clear();
    env.unset("APPLE_PRIVATE_KEY_PATH");
    std::remove(dir.file("dev_token_cache.json").c_str());
    db.standin().set_tree({{"users", {{"u1", {{"appleMusic", {{"userToken", "user-token"}}}}}}}});
    AppleMusicControl without_developer_token(QStringLiteral("u1"), &panel);
    EXPECT_TRUE(without_developer_token.isHidden());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "WARNING: Missing Apple Music tokens in Firebase."));
}

TEST_F(AppleMusicControlTest, UnreadableTokensHideItWithTheError)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    AppleAuth{}; // a valid developer token on disk and in the database
    db.server().script("GET", "/appleTempToken/token\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    AppleMusicControl control(QStringLiteral("u1"), &panel);
    EXPECT_TRUE(control.isHidden());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "ERROR: Error loading Apple Music tokens: Permission denied"));
}

TEST_F(AppleMusicControlTest, RenewsAnExpiredDeveloperTokenAtConstruction)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    db.page_writes("appleTempToken", {{"token", "old-token"}, {"expiry", 1'699'999'000}});
    AppleMusicControl control(QStringLiteral("u1"), &panel);
    EXPECT_FALSE(control.isHidden());
    EXPECT_NE(db.value_at("appleTempToken/token"), "old-token");
    EXPECT_EQ(db.value_at("appleTempToken/expiry"), 1'700'043'200);
}

TEST_F(AppleMusicControlTest, ButtonOpensThePlayerPageWithoutRenewingTheToken)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    AppleMusicControl control(QStringLiteral("user+1"), &panel);
    const json token_then = db.value_at("appleTempToken");
    const size_t writes = db.server().count("PUT", "/appleTempToken.json");

    clock->advance(13 * 3600);
    control.findChild<QPushButton*>()->click();
    ASSERT_EQ(browser.opened.size(), 1);
    const QString page = QStringLiteral("https://site.example/music_player.html?user_id=user%2B1");
    EXPECT_EQ(browser.opened[0].toString(QUrl::FullyEncoded), page);
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "INFO: [AppleMusicControl] Launching browser for Apple Music: " + page.toStdString()));
    EXPECT_EQ(db.value_at("appleTempToken"), token_then);
    EXPECT_EQ(db.server().count("PUT", "/appleTempToken.json"), writes);
}

} // namespace

#include "AppleMusicControl_test.moc"

TEST_F(AppleMusicControlTest, AVerySlowDatabaseHidesTheControlsWithinTheActionsTime)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    db.server().set_latency_ms(14000);
    const auto started = std::chrono::steady_clock::now();
    AppleMusicControl control(QStringLiteral("u1"), &panel);
    const auto spent = std::chrono::steady_clock::now() - started;

    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), UserActionDeadline::kActionMs + 2000);
    EXPECT_TRUE(control.isHidden());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "ERROR: Error loading Apple Music tokens: "));
}
