#include "Core/Log.h"
#include "Core/RunLog.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>


namespace {

TEST(Log, DiagnosticLinesCarryTheLevelAndDebugIsHidden)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    Log::info("stage started");
    Log::warning("slow");
    Log::error("broken");
    Log::debug("hidden detail");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "INFO: stage started\nWARNING: slow\nERROR: broken\n");
    EXPECT_EQ(capture.diagnostic_lines().size(), 3u);
}

TEST(Log, PrintWritesAPlainLineToStdout)
{
    testing::internal::CaptureStdout();
    Log::print("[Spotify] hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Spotify] hello\n");
}

TEST(RunLog, AppendsAcrossWritesAndFallsBackToStderr)
{
    TempDir dir;
    const std::string previous = RunLog::path();
    RunLog::set_path(dir.file("lumetto_run.log"));
    dir.write("lumetto_run.log", "earlier run\n");
    RunLog::write("first");
    RunLog::write("second");
    EXPECT_EQ(read_file(dir.file("lumetto_run.log")), "earlier run\nfirst\nsecond\n");

    RunLog::set_path(dir.file("no/such/folder/lumetto_run.log"));
    testing::internal::CaptureStderr();
    RunLog::write("to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
    RunLog::set_path(previous);
}

} // namespace
