// ./scripts/run as a person types it: its help, and which of its options
// reach the local stack and which the program. The installers and the build
// are stand-ins here (commands of the same names that only succeed), and the
// runner and the program record how they were started.
#include "ChildProcess.h"
#include "support/TempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string script_path() { return std::string(LUMETTO_TEST_SOURCE_DIR) + "/../scripts/run"; }

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"cmake", "npm", "dpkg", "apt-get", "sudo"})
            executable("bin/" + std::string(tool), "#!/bin/sh\nexit 0\n");
        // The runner and the program write their arguments, one a line.
        const std::string recorder = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
        executable("build/devstack/lumetto_localstack", recorder);
        executable("build/lumetto", recorder);
    }

    void executable(const std::string& name, const std::string& text)
    {
        ::chmod(dir.write(name, text).c_str(), 0755);
    }

    // Runs the script; its status. `environment` comes on top of a clean one.
    int run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
            bool real_build_dir = false)
    {
        ChildProcess script;
        ChildProcess::Options options;
        options.args = {"/bin/bash", script_path()};
        options.args.insert(options.args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> settings = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin",
                                             "BUILD_DIR=" + (real_build_dir ? std::string(LUMETTO_BINARY_DIR) : dir.file("build"))};
        settings.insert(settings.end(), environment.begin(), environment.end());
        options.environment = ChildProcess::environment_with(settings, {"BACKEND_BASE_URL", "LUMETTO_STACK_PORT_BASE"});
        options.log_path = dir.file("out.log");
        options.null_stdin = true;
        std::string error;
        EXPECT_TRUE(script.start(options, &error)) << error;
        EXPECT_TRUE(script.wait(60000));
        return script.exit_status().value_or(-1);
    }

    std::vector<std::string> arguments_of(const std::string& program) const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir.file("build/" + program + ".args")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string out() const { return read_file(dir.file("out.log")); }

    TempDir dir;
};

// The arguments before "--" and after it.
std::pair<std::vector<std::string>, std::vector<std::string>> split(const std::vector<std::string>& arguments)
{
    const auto dashes = std::find(arguments.begin(), arguments.end(), "--");
    return {{arguments.begin(), dashes}, {dashes == arguments.end() ? dashes : dashes + 1, arguments.end()}};
}

} // namespace

TEST_F(RunScriptTest, HelpTellsTheOptionsOfTheScriptTheStackAndTheProgramAndStartsNothing)
{
    EXPECT_EQ(run({"--help"}, {}, true), 0);
    for (const char* said : {"--local", "--state-dir DIR", "--port-base N", "--port NAME=N", "--verbose",
                             "LUMETTO_STACK_PICTURES=a1111:http://HOST:PORT", "SPOTIFY_CLIENT_SECRET", "--smoke",
                             "--ci-login", "usage: lumetto_localstack"})
        EXPECT_NE(out().find(said), std::string::npos) << said << "\n" << out();
    EXPECT_FALSE(file_exists(dir.file("build/devstack/lumetto_localstack.args")));
}

TEST_F(RunScriptTest, TheStacksOptionsReachTheStackAndTheRestTheProgram)
{
    ASSERT_EQ(run({"--port-base", "0", "--state-dir", "/tmp/elsewhere", "--verbose", "--port=chat=9930", "-style",
                   "fusion", "--", "--port-base", "7"}),
              0)
        << out();
    const auto [stack, program] = split(arguments_of("devstack/lumetto_localstack"));
    for (const std::vector<std::string>& expected :
         {std::vector<std::string>{"--port-base", "0"}, {"--state-dir", "/tmp/elsewhere"}, {"--verbose"}, {"--port", "chat=9930"}})
        EXPECT_NE(std::search(stack.begin(), stack.end(), expected.begin(), expected.end()), stack.end())
            << expected[0] << " did not reach the stack";
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program[0], dir.file("build/lumetto"));
    EXPECT_EQ(std::vector<std::string>(program.begin() + 1, program.end()),
              (std::vector<std::string>{"-style", "fusion", "--port-base", "7"}))
        << "the program gets the rest, and all after --";
}

TEST_F(RunScriptTest, AStackOptionStartsTheStackEvenWhereAConfigurationExists)
{
    const struct {
        std::vector<std::string> arguments;
        bool stack;
    } cases[] = {
        {{}, false},
        {{"-style", "fusion"}, false},
        {{"--local"}, true},
        {{"--state-dir", "/tmp/other"}, true},
        {{"--port-base=0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0]);
        std::remove(dir.file("build/devstack/lumetto_localstack.args").c_str());
        std::remove(dir.file("build/lumetto.args").c_str());
        ASSERT_EQ(run(c.arguments, {"BACKEND_BASE_URL=https://backend.example"}), 0) << out();
        EXPECT_EQ(file_exists(dir.file("build/devstack/lumetto_localstack.args")), c.stack);
        EXPECT_EQ(file_exists(dir.file("build/lumetto.args")), !c.stack) << "the program alone";
    }
}

TEST_F(RunScriptTest, AStackOptionWithoutItsValueIsRefused)
{
    EXPECT_EQ(run({"--port-base"}), 2);
    EXPECT_NE(out().find("--port-base needs a value"), std::string::npos) << out();
    EXPECT_FALSE(file_exists(dir.file("build/devstack/lumetto_localstack.args")));
}
