#include "Authcation/AppleMusicAuthDiolog.h"

#include "Authcation/AppleAuth.h"
#include "Core/DialogRecorder.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "Core/UserActionDeadline.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/PeriodicCallClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <vector>

using nlohmann::json;

namespace {

// Catches what the application would open in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

QPushButton* button(QWidget& parent, const QString& text)
{
    for (QPushButton* candidate : parent.findChildren<QPushButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

class AppleMusicAuthDialogTest : public ::testing::Test {
protected:
    AppleMusicAuthDialogTest()
    {
        env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example/");
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", dir.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
        AppleAuth::set_overrides_for_testing(dir.file("dev_token_cache.json"),
                                             std::make_shared<ManualTimeSource>(1'700'000'000.0));
        db.page_writes("users/u1", {{"email", "u1@example.test"}, {"info", {{"termsAccepted", true}}}});
    }
    ~AppleMusicAuthDialogTest() override { AppleAuth::set_overrides_for_testing({}, nullptr); }

    void expect_box(size_t index, QMessageBox::Icon icon, const QString& title, const QString& text)
    {
        ASSERT_GT(boxes.messages().size(), index);
        const MessageBoxRequest& box = boxes.messages()[index];
        EXPECT_EQ(box.icon, icon);
        EXPECT_EQ(box.title, title);
        EXPECT_EQ(box.text, text);
    }

    EnvGuard env;
    TempDir dir;
    AppleTestDatabase db;
    DialogRecorder boxes;
    UrlCatcher browser;
    LogCapture log;
    QWidget manager;
};

TEST_F(AppleMusicAuthDialogTest, AlreadyConnectedEndsAtOnceWithoutBrowserOrPoll)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "stored-user-token"}});
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);

    ASSERT_EQ(boxes.messages().size(), 1u);
    expect_box(0, QMessageBox::Information, "Already Connected", " Apple Music is already connected.");
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_FALSE(dialog.token_poll_active());
    EXPECT_TRUE(db.value_at("appleTempToken").is_null());
}

TEST_F(AppleMusicAuthDialogTest, OpensTheLoginPageAndConnectsWhenThePageWritesTheToken)
{
    const QString uid = QStringLiteral("u 1&x=y");
    db.page_writes("users/u 1&x=y/info", {{"termsAccepted", true}});
    AppleMusicAuthDialog dialog(uid, &manager);
    EXPECT_EQ(dialog.windowTitle(), "Apple Music Login");
    EXPECT_EQ(dialog.size(), QSize(400, 180));

    const QString page = QStringLiteral("https://site.example/music_login.html?user_id=u%201%26x%3Dy");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].toString(QUrl::FullyEncoded), page);
    EXPECT_EQ(browser.opened[0].query(QUrl::FullyDecoded), "user_id=u 1&x=y");
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleMusicAuthDialog] Opening browser: " + page.toStdString()));
    // The developer token is in place before the page opens.
    EXPECT_TRUE(db.value_at("appleTempToken").contains("token"));
    EXPECT_TRUE(dialog.token_poll_active());

    QSignalSpy connected(&dialog, &AppleMusicAuthDialog::apple_music_connected);
    size_t boxes_at_signal = 99;
    QObject::connect(&dialog, &AppleMusicAuthDialog::apple_music_connected,
                     [&] { boxes_at_signal = boxes.messages().size(); });
    for (int tick = 0; tick < 3; ++tick)
        dialog.check_for_token();
    EXPECT_EQ(connected.count(), 0);
    EXPECT_TRUE(boxes.messages().empty());
    EXPECT_TRUE(dialog.token_poll_active());

    db.page_writes("users/u 1&x=y/appleMusic", {{"userToken", "page-user-token"}});
    dialog.check_for_token();
    ASSERT_EQ(connected.count(), 1);
    EXPECT_EQ(connected[0][0].toString(), "page-user-token");
    EXPECT_EQ(boxes_at_signal, 0u);
    ASSERT_EQ(boxes.messages().size(), 1u);
    expect_box(0, QMessageBox::Information, "Connected", " Apple Music login successful.");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.token_poll_active());
    EXPECT_EQ(db.value_at("users/u 1&x=y/info"), (json{{"platform", "apple"}, {"termsAccepted", true}}));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleMusicAuthDialog] Token detected"));
    EXPECT_FALSE(log.contains("page-user-token"));
}

TEST_F(AppleMusicAuthDialogTest, ThePollTimerFindsATokenThatAppearsAfterSomeTicks)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    QTimer* poll = dialog.findChild<QTimer*>();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->interval(), 1000);
    poll->setInterval(10); // the same poll, faster

    const auto polls = [&] { return db.server().count("GET", "/users/u1/appleMusic.json"); };
    const size_t before = polls();
    EXPECT_TRUE(QTest::qWaitFor([&] { return polls() >= before + 3; }, 5000));
    QSignalSpy connected(&dialog, &AppleMusicAuthDialog::apple_music_connected);
    db.page_writes("users/u1/appleMusic", {{"userToken", "late-token"}});
    ASSERT_TRUE(connected.count() == 1 || connected.wait(5000));
    EXPECT_EQ(connected[0][0].toString(), "late-token");

    const size_t after = polls();
    QTest::qWait(60);
    EXPECT_EQ(polls(), after);
    EXPECT_EQ(connected.count(), 1);
}

TEST_F(AppleMusicAuthDialogTest, AnEmptyTokenFromThePageCountsAsSeen)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    QSignalSpy connected(&dialog, &AppleMusicAuthDialog::apple_music_connected);
    db.page_writes("users/u1/appleMusic/userToken", "");
    dialog.check_for_token();
    ASSERT_EQ(connected.count(), 1);
    EXPECT_EQ(connected[0][0].toString(), "");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(db.value_at("users/u1/info/platform"), "apple");
}

TEST_F(AppleMusicAuthDialogTest, PollFailuresArePrintedAndThePollGoesOn)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    QSignalSpy connected(&dialog, &AppleMusicAuthDialog::apple_music_connected);

    db.server().script("GET", "/users/u1/appleMusic\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    dialog.check_for_token();
    EXPECT_TRUE(log.contains(Log::Channel::Stdout,
                             "[AppleMusicAuthDialog] \xEF\xB8\x8F" "Error checking token: Permission denied"));
    EXPECT_TRUE(dialog.token_poll_active());

    // The token is there but recording the platform fails: the next tick tries again.
    db.page_writes("users/u1/appleMusic", {{"userToken", "t"}});
    db.server().script("PATCH", "/users/u1/info\\.json", StubAnswer::text("busy", 503));
    dialog.check_for_token();
    EXPECT_EQ(connected.count(), 0);
    EXPECT_TRUE(dialog.token_poll_active());
    EXPECT_TRUE(boxes.messages().empty());

    dialog.check_for_token();
    EXPECT_EQ(connected.count(), 1);
    EXPECT_FALSE(dialog.token_poll_active());
}

TEST_F(AppleMusicAuthDialogTest, ASlowPollIsGivenUpAndTheNextOneWaitsItsFullSecond)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    QTimer* poll = dialog.findChild<QTimer*>();
    ASSERT_TRUE(poll);
    db.server().set_latency_ms(14000);
    const auto started = std::chrono::steady_clock::now();
    dialog.check_for_token();
    const auto spent = std::chrono::steady_clock::now() - started;

    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), UserActionDeadline::kCallMs + 2000);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleMusicAuthDialog] \xEF\xB8\x8F" "Error checking token: "));
    EXPECT_TRUE(dialog.token_poll_active());
    EXPECT_GT(poll->remainingTime(), poll->interval() / 2);
}

// While the database does not answer, the token poll gives up after about a
// second each time and its reads move apart; once it answers, the poll reads
// every second again, and a token it finds connects with a user action's
// budget of its own.
TEST_F(AppleMusicAuthDialogTest, AHungDatabaseMovesThePollsApartUntilItAnswersAgain)
{
    PeriodicCallClock clock;
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    QTimer* poll = dialog.findChild<QTimer*>();
    ASSERT_TRUE(poll);
    QSignalSpy connected(&dialog, &AppleMusicAuthDialog::apple_music_connected);
    db.server().set_latency_ms(60000);
    std::vector<int> intervals;
    for (int read = 0; read < 3; ++read) {
        dialog.check_for_token();
        intervals.push_back(poll->interval());
        clock.wait_for_tick(*poll);
    }
    EXPECT_EQ(intervals, (std::vector<int>{2000, 4000, 8000}));
    EXPECT_EQ(db.server().count("GET", "/users/u1/appleMusic.json"), 4u) << "the construction's read and three polls";
    EXPECT_TRUE(dialog.token_poll_active());

    db.server().set_latency_ms(0);
    dialog.check_for_token();
    EXPECT_EQ(poll->interval(), 1000);
    EXPECT_TRUE(dialog.token_poll_active());

    // The page writes the token; the database is slow again, as slow as a
    // poll may not be but an action may.
    db.page_writes("users/u1/appleMusic", {{"userToken", "user-token"}});
    db.server().set_latency_ms(1500);
    dialog.check_for_token(); // the read itself times out
    EXPECT_EQ(connected.count(), 0);
    clock.wait_for_tick(*poll);
    // A read within the poll's second, then the connection's write, which
    // would not fit in what is left of that second.
    db.server().set_latency_ms(600);
    dialog.check_for_token();
    db.server().set_latency_ms(0);
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(db.value_at("users/u1/info/platform"), "apple");
}

TEST_F(AppleMusicAuthDialogTest, CancelOrCloseEndsThePoll)
{
    AppleMusicAuthDialog cancelled(QStringLiteral("u1"), &manager);
    ASSERT_TRUE(button(cancelled, "Cancel"));
    button(cancelled, "Cancel")->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.token_poll_active());

    AppleMusicAuthDialog closed(QStringLiteral("u1"), &manager);
    closed.show();
    closed.close();
    EXPECT_FALSE(closed.token_poll_active());

    // A login finished later in the browser no longer reaches the closed dialogs.
    QSignalSpy late_a(&cancelled, &AppleMusicAuthDialog::apple_music_connected);
    QSignalSpy late_b(&closed, &AppleMusicAuthDialog::apple_music_connected);
    db.page_writes("users/u1/appleMusic", {{"userToken", "t"}});
    QTest::qWait(50);
    EXPECT_EQ(late_a.count() + late_b.count(), 0);
    EXPECT_TRUE(boxes.messages().empty());
}

TEST_F(AppleMusicAuthDialogTest, DisconnectButtonDeletesTheConnectionAndCloses)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    db.page_writes("users/u1/appleMusic", {{"storefront", "gb"}});
    db.page_writes("users/u1/info", {{"platform", "apple"}}, "PATCH");

    ASSERT_TRUE(button(dialog, "Disconnect Apple Music"));
    button(dialog, "Disconnect Apple Music")->click();
    EXPECT_TRUE(db.value_at("users/u1/appleMusic").is_null());
    EXPECT_EQ(db.value_at("users/u1/info"), (json{{"termsAccepted", true}}));
    EXPECT_EQ(db.value_at("users/u1/email"), "u1@example.test");
    ASSERT_EQ(boxes.messages().size(), 1u);
    expect_box(0, QMessageBox::Information, "Disconnected", "\xEF\xB8\x8F Apple Music has been disconnected.");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.token_poll_active());
}

TEST_F(AppleMusicAuthDialogTest, FailedDisconnectWarnsAndKeepsTheDialogOpen)
{
    AppleMusicAuthDialog dialog(QStringLiteral("u1"), &manager);
    db.page_writes("users/u1/info", {{"platform", "apple"}}, "PATCH");
    db.server().script("DELETE", "/users/u1/appleMusic\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));

    dialog.disconnect_apple_music();
    ASSERT_EQ(boxes.messages().size(), 1u);
    expect_box(0, QMessageBox::Warning, "Error", "Failed to disconnect: Permission denied");
    EXPECT_TRUE(dialog.token_poll_active());
    EXPECT_EQ(db.value_at("users/u1/info/platform"), "apple");
}

TEST_F(AppleMusicAuthDialogTest, ClassLevelDisconnect)
{
    db.page_writes("users/u1/appleMusic", {{"userToken", "t"}});
    db.page_writes("users/u1/info", {{"platform", "apple"}}, "PATCH");

    AppleMusicAuthDialog::disconnect_user(QStringLiteral("u1"), &manager);
    EXPECT_TRUE(db.value_at("users/u1/appleMusic").is_null());
    EXPECT_TRUE(db.value_at("users/u1/info/platform").is_null());
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleMusicAuthDialog]  Apple Music disconnected for user u1"));
    ASSERT_EQ(boxes.messages().size(), 1u);
    expect_box(0, QMessageBox::Information, "Disconnected", " Apple Music has been disconnected.");
    EXPECT_EQ(boxes.messages()[0].parent, &manager);

    boxes.clear();
    AppleMusicAuthDialog::disconnect_user(QStringLiteral("u1"));
    EXPECT_TRUE(boxes.messages().empty());

    for (QWidget* parent : {static_cast<QWidget*>(&manager), static_cast<QWidget*>(nullptr)}) {
        boxes.clear();
        log.clear();
        db.server().script("DELETE", "/users/u1/info/platform\\.json", StubAnswer::text("down", 500));
        AppleMusicAuthDialog::disconnect_user(QStringLiteral("u1"), parent);
        EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleMusicAuthDialog]  Error disconnecting Apple Music: "));
        EXPECT_FALSE(log.contains("Apple Music disconnected for user"));
        if (parent) {
            ASSERT_EQ(boxes.messages().size(), 1u);
            EXPECT_EQ(boxes.messages()[0].title, "Error");
            EXPECT_TRUE(boxes.messages()[0].text.startsWith("Failed to disconnect: "));
        } else {
            EXPECT_TRUE(boxes.messages().empty());
        }
    }
}

TEST_F(AppleMusicAuthDialogTest, UnreadableRecordAtConstructionIsLeftToTheCaller)
{
    db.server().script("GET", "/users/u1/appleMusic\\.json", StubAnswer::text("down", 500));
    EXPECT_THROW(AppleMusicAuthDialog(QStringLiteral("u1"), &manager), std::runtime_error);
    EXPECT_TRUE(browser.opened.isEmpty());
}

} // namespace

#include "AppleMusicAuthDiolog_test.moc"
