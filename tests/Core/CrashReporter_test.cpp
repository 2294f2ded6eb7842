// Runs with LumettoApplication as its application object, so exceptions that
// leave an event handler go through the real notify override.
#include "Core/CrashReporter.h"
#include "Core/DialogRecorder.h"
#include "Core/LumettoApplication.h"
#include "Core/RunLog.h"

#include "support/TempDir.h"

#include <QEvent>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

class Throwing : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("boom in a handler");
        return QObject::event(e);
    }
};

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
