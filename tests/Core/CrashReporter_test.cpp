// Runs with LumettoApplication as its application object, so exceptions that
// leave an event handler go through the real notify override.
#include "Core/CrashReporter.h"
#include "Core/DialogRecorder.h"
#include "Core/LumettoApplication.h"
#include "Core/RunLog.h"

#include "support/TempDir.h"

#include <QEvent>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

void fail_two_calls_down();

class Throwing : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("boom in a handler");
        if (e->type() == QEvent::User + 1)
            fail_two_calls_down();
        return QObject::event(e);
    }
};

// Named functions of this test, not inlined, so the trace can show them.
__attribute__((noinline)) void raise_the_failure()
{
    throw std::logic_error("raised two calls down");
}

__attribute__((noinline)) void fail_two_calls_down()
{
    raise_the_failure();
    std::puts("not reached"); // keeps the call from being a tail call
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = RunLog::path();
        RunLog::set_path(dir.file("lumetto_run.log"));
    }
    void TearDown() override { RunLog::set_path(previous_); }
    std::string run_log() const { return read_file(dir.file("lumetto_run.log")); }

    TempDir dir;

private:
    std::string previous_;
};

TEST_F(CrashTest, ExceptionLeavingAHandlerIsLoggedShownAndSurvived)
{
    DialogRecorder recorder;
    Throwing target;
    QEvent event(QEvent::User);
    testing::internal::CaptureStderr();
    QCoreApplication::sendEvent(&target, &event);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(recorder.messages().size(), 1u);
    const MessageBoxRequest& box = recorder.messages()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, "Lumetto crashed");
    EXPECT_EQ(box.text, "An error occurred.\nA log was saved beside the app as lumetto_run.log");
    EXPECT_TRUE(box.detailed_text.contains("std::runtime_error: boom in a handler"));
    EXPECT_TRUE(box.detailed_text.contains("Call trace"));
    EXPECT_EQ(run_log().rfind("[FATAL] std::runtime_error: boom in a handler", 0), 0u);
    EXPECT_NE(err.find("boom in a handler"), std::string::npos);

    // The program goes on: the next event is delivered normally.
    QEvent harmless(QEvent::None);
    EXPECT_NO_THROW(QCoreApplication::sendEvent(&target, &harmless));
}

TEST_F(CrashTest, TraceShowsWhereTheFailureWasRaisedWithNamesAndLines)
{
    DialogRecorder recorder;
    Throwing target;
    QEvent event(static_cast<QEvent::Type>(QEvent::User + 1));
    testing::internal::CaptureStderr();
    QCoreApplication::sendEvent(&target, &event);
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(recorder.messages().size(), 1u);
    const std::string trace = recorder.messages()[0].detailed_text.toStdString();
    const auto raised = trace.find("raise_the_failure()");
    const auto caller = trace.find("fail_two_calls_down()");
    ASSERT_NE(raised, std::string::npos) << trace;
    ASSERT_NE(caller, std::string::npos) << trace;
    EXPECT_LT(raised, caller) << "innermost frame first:\n" << trace;
    EXPECT_NE(trace.find("CrashReporter_test.cpp:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Throwing::event(QEvent*)"), std::string::npos) << trace;
    EXPECT_NE(run_log().find("raise_the_failure()"), std::string::npos);
}

TEST_F(CrashTest, GuardedActionReportsItsFailureAndGoesOn)
{
    DialogRecorder recorder;
    testing::internal::CaptureStderr();
    const bool finished = CrashReporter::run_guarded([] { fail_two_calls_down(); });
    const bool plain = CrashReporter::run_guarded([] {});
    testing::internal::GetCapturedStderr();

    EXPECT_FALSE(finished);
    EXPECT_TRUE(plain);
    ASSERT_EQ(recorder.messages().size(), 1u);
    EXPECT_EQ(recorder.messages()[0].title, "Lumetto crashed");
    EXPECT_TRUE(recorder.messages()[0].detailed_text.startsWith("std::logic_error: raised two calls down\n"));
    EXPECT_TRUE(recorder.messages()[0].detailed_text.contains("raise_the_failure()"));
}

TEST_F(CrashTest, FailureOffTheGuiThreadIsLoggedWithoutADialog)
{
    DialogRecorder recorder;
    std::thread worker([] { CrashReporter::report("std::logic_error", "off thread", "trace"); });
    testing::internal::CaptureStderr();
    worker.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_NE(run_log().find("[FATAL] std::logic_error: off thread"), std::string::npos);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    LumettoApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
