// The application's output on the local stack: all of it in the log, its
// warnings and errors on the terminal.
#include "ProgramOutput.h"

#include "ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

class ProgramOutputTest : public ::testing::Test {
protected:
    // Runs `script` (sh) with its output followed; the terminal's lines.
    std::vector<std::string> run(const std::string& script, bool verbose, int drain_ms = 1000)
    {
        ProgramOutput output(log_path(), verbose, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            terminal_.push_back(line);
        });
        std::string error;
        EXPECT_TRUE(output.open(&error)) << error;
        ChildProcess program;
        ChildProcess::Options options;
        options.args = {"/bin/sh", "-c", script};
        options.environment = ChildProcess::environment_with({});
        options.capture_output = true;
        EXPECT_TRUE(program.start(options, &error)) << error;
        const auto [out, err] = program.take_output_fds();
        output.follow(out, err);
        EXPECT_TRUE(program.wait(20000));
        output.finish(drain_ms);
        std::lock_guard<std::mutex> lock(mutex_);
        return terminal_;
    }
    std::string log_path() const { return dir.file("state/lumetto.log"); }

    TempDir dir;
    std::mutex mutex_;
    std::vector<std::string> terminal_;
};

const char* const kChatter = R"(
echo "[ENV] CHAT_GPT_KEY = [LOADED]"
echo "INFO: GUI data updated" >&2
echo "WARNING: Missing Apple Music tokens in Firebase." >&2
echo "Error generating image on attempt 1: status 500: a prompt"
echo "ERROR: Backend error: the service is down" >&2
echo "WARNING: Missing Apple Music tokens in Firebase." >&2
echo "INFO: no end of line" >&2
printf "ERROR: the last line, unfinished" >&2
)";

} // namespace

TEST_F(ProgramOutputTest, TheLogHoldsEverythingAndTheTerminalItsWarningsAndErrorsOnce)
{
    const std::vector<std::string> terminal = run(kChatter, false);
    const std::vector<std::string> expected = {
        "lumetto: WARNING: Missing Apple Music tokens in Firebase.",
        "lumetto: ERROR: Backend error: the service is down",
        "lumetto: ERROR: the last line, unfinished",
    };
    EXPECT_EQ(terminal, expected);
    const std::string log = read_file(log_path());
    for (const char* line : {"[ENV] CHAT_GPT_KEY = [LOADED]\n", "INFO: GUI data updated\n",
                             "Error generating image on attempt 1: status 500: a prompt\n",
                             "ERROR: the last line, unfinished\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    size_t warnings = 0;
    for (size_t at = log.find("WARNING: Missing"); at != std::string::npos; at = log.find("WARNING: Missing", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << "the log keeps the repeat the terminal leaves out";
}

TEST_F(ProgramOutputTest, VerboseShowsEveryLineAsItIs)
{
    const std::vector<std::string> terminal = run(kChatter, true);
    ASSERT_EQ(terminal.size(), 8u);
    EXPECT_EQ(terminal.front(), "[ENV] CHAT_GPT_KEY = [LOADED]");
    EXPECT_EQ(terminal.back(), "ERROR: the last line, unfinished");
}

TEST_F(ProgramOutputTest, TheLogOfTheRunBeforeIsKeptBesideIt)
{
    run("echo first run", false);
    run("echo second run", false);
    EXPECT_EQ(read_file(log_path()), "second run\n");
    EXPECT_EQ(read_file(dir.file("state/lumetto.previous.log")), "first run\n");
}

// A browser that the program opened inherits its output and outlives it.
TEST_F(ProgramOutputTest, AProgramItStartedThatKeepsTheOutputOpenDoesNotHoldTheEnd)
{
    const auto started = std::chrono::steady_clock::now();
    run("echo before; (sleep 30; echo late) & echo after", false, 500);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(read_file(log_path()), "before\nafter\n");
}
