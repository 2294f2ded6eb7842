#include "runMain.h"

#include "Authcation/firebase_config.h"
#include "BackendStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/RunLog.h"
#include "Core/UserActionDeadline.h"
#include "UI/LoginUI.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

bool logged(const LogCapture& log, const std::string& line)
{
    for (const std::string& entry : log.run_log_lines())
        if (entry == line)
            return true;
    return false;
}

class WindowHandOverTest : public ::testing::Test {
protected:
    WindowHandOverTest()
    {
        env.set("BACKEND_BASE_URL", backend.base_url());
        RunLog::set_path(dir.file("lumetto_run.log"));
        // The login window's user store without any service behind it.
        firebase_config::replace_instances_for_testing(nullptr, nullptr);
        RunMain::set_main_window_factory(nullptr);
    }
    ~WindowHandOverTest() override { RunMain::set_main_window_factory(nullptr); }

    RunMain& make_main()
    {
        main_ = std::make_unique<RunMain>(argc_, argv_);
        main_->login_window()->show();
        return *main_;
    }

    // The login window's signal, and the hand-over that the event loop runs after it.
    void log_in(const QString& uid, const QString& key)
    {
        emit main_->login_window()->login_successful(uid, key);
        QApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }

    EnvGuard env;
    BackendStandIn backend;
    TempDir dir;
    LogCapture log;
    DialogRecorder dialogs;
    int argc_ = 1;
    char name_[8] = "lumetto";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<RunMain> main_;
};

} // namespace

TEST(MainWindowGeometry, NinetyPercentCentredInTheAvailableArea)
{
    EXPECT_EQ(RunMain::main_window_geometry(QRect(0, 40, 1920, 1040)), QRect(96, 92, 1728, 936));
    // Odd remainders are rounded down on both halves.
    EXPECT_EQ(RunMain::main_window_geometry(QRect(10, 0, 1001, 555)), QRect(60, 28, 900, 499));
}

TEST_F(WindowHandOverTest, OpensTheMainWindowAndClosesTheLogin)
{
    QString seen_uid, seen_key;
    RunMain::set_main_window_factory([&](const QString& uid, const QString& key) {
        seen_uid = uid;
        seen_key = key;
        auto window = std::make_unique<QWidget>();
        window->showMinimized();
        return window;
    });
    RunMain& main = make_main();
    EXPECT_EQ(backend.server().count("GET", "/config/client"), 1u);

    log_in("uid-1", "STABLE_DIFF_KEY_A");
    EXPECT_EQ(seen_uid, "uid-1");
    EXPECT_EQ(seen_key, "STABLE_DIFF_KEY_A");
    ASSERT_NE(main.main_window(), nullptr);
    EXPECT_TRUE(main.main_window()->isVisible());
    EXPECT_FALSE(main.main_window()->isMinimized());
    EXPECT_FALSE(main.login_window()->isVisible());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect place = RunMain::main_window_geometry(screen->availableGeometry());
        EXPECT_EQ(main.main_window()->size(), place.size());
        EXPECT_EQ(main.main_window()->pos(), place.topLeft());
    }
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_TRUE(logged(log, "[login] signal received user_id='uid-1', api_key='STABLE_DIFF_KEY_A'"));
    EXPECT_TRUE(logged(log, "[gui] GUIHandler shown successfully"));
}

// The login's slot may have spent most of its budget (a slow database, a
// slow server assignment): the main window is built after that slot has
// returned, with a budget of its own.
TEST_F(WindowHandOverTest, TheMainWindowIsBuiltAfterTheLoginsSlotWithABudgetOfItsOwn)
{
    bool inside_the_login = false;
    long call_time_at_build = -1;
    RunMain::set_main_window_factory([&](const QString&, const QString&) {
        EXPECT_FALSE(inside_the_login);
        call_time_at_build = UserActionDeadline::call_timeout_ms(UserActionDeadline::kCallMs);
        return std::make_unique<QWidget>();
    });
    RunMain& main = make_main();
    {
        // The login as it ends: 100 ms left of its budget.
        const UserActionDeadline login(100);
        inside_the_login = true;
        emit main.login_window()->login_successful("uid-3", "STABLE_DIFF_KEY_A");
        inside_the_login = false;
    }
    EXPECT_EQ(main.main_window(), nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    ASSERT_NE(main.main_window(), nullptr);
    EXPECT_EQ(call_time_at_build, UserActionDeadline::kCallMs);
}

TEST_F(WindowHandOverTest, FailedHandOverKeepsTheLoginWindowAndMayBeRetried)
{
    int builds = 0;
    RunMain::set_main_window_factory([&](const QString&, const QString&) -> std::unique_ptr<QWidget> {
        if (++builds == 1)
            throw std::runtime_error("picture area failed");
        return std::make_unique<QWidget>();
    });
    RunMain& main = make_main();

    struct Case {
        QString uid, key;
        std::string reason;
    };
    const Case cases[] = {
        {"uid-2", "", "login_successful emitted empty api_key"},
        {"", "STABLE_DIFF_KEY_A", "login_successful emitted empty user_id"},
        {"uid-2", "STABLE_DIFF_KEY_A", "picture area failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        dialogs.clear();
        log_in(c.uid, c.key);
        ASSERT_EQ(dialogs.messages().size(), 1u);
        const MessageBoxRequest& box = dialogs.messages()[0];
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.title, "Could not open main window");
        EXPECT_EQ(box.text, "There was a problem opening the main UI.");
        EXPECT_TRUE(box.detailed_text.contains(QString::fromStdString(c.reason))) << box.detailed_text.toStdString();
        EXPECT_TRUE(main.login_window()->isVisible());
        EXPECT_EQ(main.main_window(), nullptr);
    }
    EXPECT_EQ(builds, 1); // the empty values never reach the main window
    bool failure_logged = false;
    for (const std::string& line : log.run_log_lines())
        failure_logged |= line.rfind("[gui] failed to open GUIHandler: ", 0) == 0;
    EXPECT_TRUE(failure_logged);

    dialogs.clear();
    log_in("uid-2", "STABLE_DIFF_KEY_A");
    EXPECT_TRUE(dialogs.messages().empty());
    ASSERT_NE(main.main_window(), nullptr);
    EXPECT_FALSE(main.login_window()->isVisible());
}

// A main window that counts its closes and, at each, the other windows then shown.
class CountingWindow : public QWidget {
public:
    explicit CountingWindow(int* closes, int* others_shown) : closes_(closes), others_shown_(others_shown) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        ++*closes_;
        for (QWidget* window : QApplication::topLevelWidgets())
            *others_shown_ += window != this && window->isVisible();
        QWidget::closeEvent(event);
    }

private:
    int* closes_;
    int* others_shown_;
};

TEST_F(WindowHandOverTest, ASecondLoginClosesTheOpenWindowProperlyAndShowsTheNewOne)
{
    int first_closes = 0;
    int second_closes = 0;
    int shown_at_close = 0;
    int built = 0;
    RunMain::set_main_window_factory([&](const QString&, const QString&) -> std::unique_ptr<QWidget> {
        return std::make_unique<CountingWindow>(++built == 1 ? &first_closes : &second_closes, &shown_at_close);
    });
    RunMain& main = make_main();
    log_in("uid-4", "STABLE_DIFF_KEY_A");
    const QPointer<QWidget> first = main.main_window();
    ASSERT_NE(first, nullptr);

    log_in("uid-5", "STABLE_DIFF_KEY_A");
    ASSERT_NE(main.main_window(), nullptr);
    EXPECT_NE(main.main_window(), first.data());
    EXPECT_TRUE(main.main_window()->isVisible());
    EXPECT_EQ(first_closes, 1);
    EXPECT_EQ(second_closes, 0);
    // The new window was shown before the old one closed: the application
    // never ran out of windows, which would end it.
    EXPECT_EQ(shown_at_close, 1);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first, nullptr);
}
