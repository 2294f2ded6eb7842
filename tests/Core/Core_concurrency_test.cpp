#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/RunLog.h"

#include "StubServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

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

TEST(RunLogConcurrency, LinesFromManyThreadsStayWhole)
{
    TempDir dir;
    const std::string previous = RunLog::path();
    RunLog::set_path(dir.file("lumetto_run.log"));
    const std::string payload(300, 'x');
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

TEST(LogConcurrency, StdoutLinesFromManyThreadsStayWhole)
{
    const std::string payload(200, 'y');
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                Log::print(payload);
        });
    for (auto& writer : writers)
        writer.join();
    std::istringstream lines(testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line, payload);
    }
    EXPECT_EQ(count, 300);
}

} // namespace
