#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/RunLog.h"

#include "StubServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

// Posting threads add to Qt's list of posted events while the GUI thread
// drains it, both under Qt's own lock, out of ThreadSanitizer's sight inside
// unnamed Qt Core frames (see sanitizer_defaults.cpp). Our own code stays checked.
extern "C" const char lumetto_tsan_ignores_uninstrumented_libraries = 1;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    StubServer server;
    std::string url(const std::string& path) const { return server.base_url() + path; }
};

TEST_F(HttpClientTest, ManyThreadsAtOnceEachGetTheirOwnAnswer)
{
    server.route("GET", "/n/([0-9]+)", [](const RecordedRequest& request) {
        return StubAnswer::text(request.path.substr(3));
    });
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string id = std::to_string(t * 100 + i);
                if (HttpClient::get(url("/n/" + id), 5000).body != id)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(server.requests().size(), 160u);
}

// Lines longer than the stdio buffer (a "[FATAL]" trace is one) leave stdio
// in several writes; only the channels' locks keep other lines out between.
const size_t kLongLine = 3 * BUFSIZ + 123;

TEST(RunLogConcurrency, LinesFromManyThreadsStayWhole)
{
    TempDir dir;
    const std::string previous = RunLog::path();
    RunLog::set_path(dir.file("lumetto_run.log"));
    const std::string payload(kLongLine, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                RunLog::write("w" + std::to_string(t) + ":" + payload);
                Log::debug("not shown");
            }
        });
    for (auto& writer : writers)
        writer.join();
    RunLog::set_path(previous);

    std::istringstream lines(read_file(dir.file("lumetto_run.log")));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 3 + payload.size()) << line.substr(0, 20);
    }
    EXPECT_EQ(count, 300);
}

// Standard output and standard error both sent to one file, as a terminal or
// a log collector sees them.
class SharedOutputFile {
public:
    explicit SharedOutputFile(const std::string& path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~SharedOutputFile()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
    }

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST(LogConcurrency, StdoutAndStderrLinesFromManyThreadsStayWhole)
{
    TempDir dir;
    const std::string printed(kLongLine, 'y');
    const std::string diagnostic(kLongLine, 'z');
    {
        SharedOutputFile both(dir.file("output.txt"));
        std::vector<std::thread> writers;
        for (int t = 0; t < 6; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    if (t % 2 == 0)
                        Log::print(printed);
                    else if (t == 1)
                        Log::raw_stderr(diagnostic);
                    else
                        Log::info(diagnostic);
                }
            });
        for (auto& writer : writers)
            writer.join();
    }
    std::istringstream lines(read_file(dir.file("output.txt")));
    std::string line;
    std::map<std::string, int> counts;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line == printed || line == diagnostic || line == "INFO: " + diagnostic)
            << line.size() << " characters: " << line.substr(0, 20);
        ++counts[line.substr(0, 6)];
    }
    EXPECT_EQ(counts["yyyyyy"], 150);
    EXPECT_EQ(counts["zzzzzz"], 50);
    EXPECT_EQ(counts["INFO: "], 100);
}

TEST(GuiThreadCallsConcurrency, CallsFromManyThreadsRunOnTheGuiThreadInTheirOrder)
{
    constexpr int kPosters = 6;
    constexpr int kCallsEach = 200;
    // Each poster keeps no more than this many of its calls waiting: it posts
    // while the GUI thread drains, so posting and draining overlap all along.
    constexpr int kAhead = 8;
    // Touched only by the calls, so only on the GUI thread: no lock of its
    // own. Shared, so a call still queued after a failed test finds it.
    struct Seen {
        std::vector<std::vector<int>> values = std::vector<std::vector<int>>(kPosters);
        int off_gui_thread = 0;
        int ran = 0;
        // Read by the posters, to keep pace.
        std::vector<std::atomic<int>> done = std::vector<std::atomic<int>>(kPosters);
    };
    const auto seen = std::make_shared<Seen>();
    QThread* const gui = QCoreApplication::instance()->thread();
    std::atomic<bool> give_up{false};

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([seen, gui, p, &give_up] {
            for (int i = 0; i < kCallsEach; ++i) {
                while (i - seen->done[p].load() >= kAhead && !give_up.load())
                    std::this_thread::yield();
                // A capture written here and read there, as a worker's result is.
                auto payload = std::make_shared<std::vector<int>>(8, i);
                GuiThreadCalls::post([seen, gui, p, payload] {
                    if (QThread::currentThread() != gui)
                        ++seen->off_gui_thread;
                    seen->values[p].push_back(payload->back());
                    ++seen->ran;
                    ++seen->done[p];
                });
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen->ran < kPosters * kCallsEach && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    give_up.store(true);
    for (auto& poster : posters)
        poster.join();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    EXPECT_EQ(seen->ran, kPosters * kCallsEach);
    EXPECT_EQ(seen->off_gui_thread, 0);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen->values[p].size(), static_cast<size_t>(kCallsEach));
        for (int i = 0; i < kCallsEach; ++i)
            EXPECT_EQ(seen->values[p][i], i) << "poster " << p;
    }
}

} // namespace
