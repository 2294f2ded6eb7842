#include "Handlers/GptHandler.h"

#include "ChatStandIn.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

// Answers a lyric moment with its chunk and a bucketed moment with its
// bucket, so every answer tells which request it belongs to.
std::string answer_naming_the_request(const ChatStandIn::Received& request)
{
    static const std::regex lyric(R"(FOCUS LYRICS for this moment:\n([\s\S]*)\n\nTask:)");
    static const std::regex bucket(R"(', at (\d+) seconds out of)");
    const std::string text = request.user_text();
    std::smatch match;
    if (std::regex_search(text, match, lyric))
        return "chunk:" + match[1].str();
    if (std::regex_search(text, match, bucket))
        return "bucket:" + match[1].str();
    return "batch";
}

class GptHandlerConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "sk-concurrency-test");
        chat.set_responder(answer_naming_the_request);
    }

    ChatStandIn chat;
    EnvGuard env;
    LogCapture log;
};

TEST_F(GptHandlerConcurrencyTest, EveryLyricChunkGoesToExactlyOneCaller)
{
    GptHandler writer;
    constexpr int kChunks = 40;
    constexpr int kThreads = 8;
    std::vector<std::string> chunks;
    for (int i = 0; i < kChunks; ++i)
        chunks.push_back("line " + std::to_string(i) + "\nrefrain " + std::to_string(i));
    writer.set_lyrics_context(chunks);

    std::mutex answers_mutex;
    std::vector<std::string> answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChunks / kThreads + 2; ++i) {
                auto answer = t % 2 ? writer.findSongContex("Night Drive", "Aurora Vale", 214, 7 + i)
                                    : writer.generate_the_rest("", "Night Drive", "Aurora Vale", "Unknown Album",
                                                               "Escape", "Restless", "x", 7 + i, "the songs", "");
                if (t % 2 == 0)
                    continue; // a batch's moment is checked on the wire below
                std::lock_guard<std::mutex> lock(answers_mutex);
                answers.push_back(answer.value_or("<none>"));
            }
        });
    for (auto& thread : threads)
        thread.join();

    std::multiset<std::string> sent_chunks;
    for (const auto& request : chat.chat_requests()) {
        const std::string answer = answer_naming_the_request(request);
        if (answer.rfind("chunk:", 0) == 0)
            sent_chunks.insert(answer.substr(6));
    }
    EXPECT_EQ(sent_chunks, std::multiset<std::string>(chunks.begin(), chunks.end()));
    for (const auto& answer : answers)
        EXPECT_NE(answer, "<none>");
}

TEST_F(GptHandlerConcurrencyTest, CacheHoldsEachBucketsOwnContextUnderConcurrentUse)
{
    GptHandler writer;
    constexpr int kThreads = 8;
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const int second = (t * 7 + i * 3) % 60;
                const auto answer = writer.findSongContex("Night Drive", "Aurora Vale", 214, second);
                if (answer != "bucket:" + std::to_string(second / 5 * 5))
                    wrong = true;
            }
        });
    // Meanwhile the loop thread switches songs: chunks come and go.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            writer.clear_lyrics_context();
            writer.set_lyrics_context(std::nullopt);
            writer.ResetContext("a", "b", "c");
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(wrong);

    // Every bucket is cached now: another round asks for nothing.
    chat.clear_requests();
    for (int second = 0; second < 60; ++second)
        EXPECT_EQ(writer.findSongContex("Night Drive", "Aurora Vale", 214, second),
                  "bucket:" + std::to_string(second / 5 * 5));
    EXPECT_EQ(chat.chat_count(), 0u);
}

} // namespace
