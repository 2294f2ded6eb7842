// No application object exists in this process: a failure is logged and
// printed, and no dialog is attempted.
#include "Core/CrashReporter.h"
#include "Core/DialogRecorder.h"
#include "Core/RunLog.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(CrashReporterWithoutApplication, LogsAndPrintsWithoutADialog)
{
    TempDir dir;
    RunLog::set_path(dir.file("lumetto_run.log"));
    DialogRecorder recorder;
    testing::internal::CaptureStderr();
    try {
        throw std::invalid_argument("before the application");
    } catch (...) {
        CrashReporter::report_current_exception();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(read_file(dir.file("lumetto_run.log")).rfind("[FATAL] std::invalid_argument: before the application", 0),
              0u);
    EXPECT_NE(err.find("std::invalid_argument: before the application"), std::string::npos);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
