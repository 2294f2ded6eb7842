// No application object exists in this process: a failure is logged and
// printed, and no dialog is attempted. Fatal signals are tried in child
// processes, which this program forks while it has no other thread.
#include "Core/CrashReporter.h"
#include "Core/DialogRecorder.h"
#include "Core/RunLog.h"
#include "Core/ThreadEntry.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// --- fatal signals, each in a child process ---------------------------------------

const char* const kSignalLine = "[FATAL] fatal signal: Segmentation fault";

// A crash while another thread is inside RunLog::write and cannot leave it:
// that thread waits in the open of a FIFO that nobody reads, holding the log's
// lock. A plain file then takes the FIFO's name, for the handler to write to.
void crash_while_the_log_is_held(const TempDir& dir)
{
    const std::string log = dir.file("lumetto_run.log");
    ::mkfifo(log.c_str(), 0600);
    RunLog::set_path(log);
    CrashReporter::install();
    std::thread([] { RunLog::write("written by the thread that holds the log"); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string plain = dir.write("plain.log", "");
    std::rename(plain.c_str(), log.c_str());
    std::raise(SIGSEGV);
}

// Each frame keeps a kilobyte alive, so the recursion runs out of stack.
__attribute__((noinline)) int descend(volatile char* above, long depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    frame[1023] = above ? above[0] : 0;
    if (depth == -1)
        return 0;
    return descend(frame, depth + 1) + frame[1023];
}

// A stack overflow on the thread that installed the handler: the handler
// needs its alternate stack.
void overflow_the_stack(const TempDir& dir)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = 8 * 1024 * 1024;
    ::setrlimit(RLIMIT_STACK, &limit);
    RunLog::set_path(dir.file("lumetto_run.log"));
    CrashReporter::install();
    descend(nullptr, 0);
}

// The same on a thread the application starts, all of which go through
// ThreadEntry: the handler needs that thread's own alternate stack.
void overflow_a_worker_stack(const TempDir& dir)
{
    RunLog::set_path(dir.file("lumetto_run.log"));
    CrashReporter::install();
    ThreadEntry::start("picture fetch", [] { descend(nullptr, 0); }).join();
}

// A QThread with an event loop, as the backend worker's.
void crash_on_an_event_loop_thread(const TempDir& dir)
{
    RunLog::set_path(dir.file("lumetto_run.log"));
    CrashReporter::install();
    QThread* thread = ThreadEntry::event_loop("backend worker");
    QObject::connect(thread, &QThread::started, [] { descend(nullptr, 0); });
    thread->start();
    thread->wait();
}

struct ChildEnd {
    bool finished = false;
    int status = 0;
};

// Runs `body` in a child whose standard error goes to `stderr_path`; waits
// for it up to `limit`, then ends it.
ChildEnd run_child(void (*body)(const TempDir&), const TempDir& dir, const std::string& stderr_path,
                   std::chrono::seconds limit)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        body(dir);
        ::_exit(0); // the crash did not end the process
    }
    ChildEnd end;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &end.status, WNOHANG) == child) {
            end.finished = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &end.status, 0);
    return end;
}

TEST(CrashReporterFatalSignal, IsLoggedAndEndsTheProcess)
{
    struct Case {
        const char* name;
        void (*body)(const TempDir&);
        const char* thread;
    };
    const Case cases[] = {
        {"another thread holds the run log", crash_while_the_log_is_held, "main"},
        {"the stack has overflowed", overflow_the_stack, "main"},
        {"a worker's stack has overflowed", overflow_a_worker_stack, "picture fetch"},
        {"an event-loop thread's stack has overflowed", crash_on_an_event_loop_thread, "backend worker"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string err_path = dir.file("stderr.txt");
        const ChildEnd end = run_child(c.body, dir, err_path, std::chrono::seconds(20));

        ASSERT_TRUE(end.finished) << c.name << ": the handler hung";
        ASSERT_TRUE(WIFSIGNALED(end.status)) << c.name << ": exit status " << end.status;
        EXPECT_EQ(WTERMSIG(end.status), SIGSEGV) << c.name;
        const std::string log = read_file(dir.file("lumetto_run.log"));
        EXPECT_EQ(log.rfind(kSignalLine + std::string(" on thread ") + c.thread + "\n", 0), 0u)
            << c.name << ": " << log.substr(0, 200);
        // The trace follows, one frame per line.
        EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 3) << c.name;
        EXPECT_EQ(log.find("written by the thread"), std::string::npos) << c.name;
        EXPECT_NE(read_file(err_path).find(kSignalLine), std::string::npos) << c.name;
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
