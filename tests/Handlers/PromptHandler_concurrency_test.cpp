// The generation loop with everything that touches it from other threads
// running at once: follow-up tasks, a snapshot reader that clears the lists,
// style changes and feedback edits. Run under ThreadSanitizer.
#include "Handlers/PromptHandler.h"

#include "Core/ManualTimeSource.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/PromptType.h"
#include "PipelineFakes.h"
#include "Text2ImgStandIn.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <thread>

namespace {

using fakes::ChatKind;
using Clock = std::chrono::steady_clock;

const char* const kSlot = "LUMETTO_TEST_CONCURRENCY_SD_SLOT";

// Songs follow the manual clock: a new song every 12 clock seconds, a stretch
// without song now and then, and on every fourth song a seek back.
class RotatingSource : public NowPlayingSource {
public:
    explicit RotatingSource(std::shared_ptr<ManualTimeSource> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

    std::optional<SongRecord> find_current_song() override
    {
        ++calls;
        const long segment = segment_now();
        if (segment % 5 == 4)
            return std::nullopt;
        const std::string n = std::to_string(segment);
        return fakes::song("id-" + n, "Song " + n, "Artist " + n);
    }

    TimeContext get_time_context() override
    {
        const double t = clock_->now() - start_;
        int elapsed = static_cast<int>(std::fmod(t, 12.0)) + 30;
        if (segment_now() % 4 == 1 && std::fmod(t, 12.0) > 6)
            elapsed -= 20; // the listener went back
        return {{"elapsed_time", elapsed}, {"song_length", 180}};
    }

    std::atomic<long> calls{0};

private:
    long segment_now() const { return static_cast<long>((clock_->now() - start_) / 12.0); }

    std::shared_ptr<ManualTimeSource> clock_;
    const double start_;
};

class PromptHandlerConcurrencyTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "chat-key-for-concurrency");
        env.set("STABLE_DIFF_BASE_URL", images.base_url());
        env.set(kSlot, "sd-key-for-concurrency");
        // Follow-ups take a little while, so they overlap the loop's iterations.
        chat.set_delay_ms(ChatKind::FollowUp, 3);
        chat.set(ChatKind::FollowUp, std::string("\xE2\x80\xA2 F1\n---\nF2\n\nF3"));
        // Every loop second passes in one real millisecond.
        clock->set_real_yield_us(1000);
    }

    void TearDown() override { PromptType::instance().select_prompt_type(1); }

    EnvGuard env;
    fakes::ScriptedChat chat;
    Text2ImgStandIn images;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
};

TEST_P(PromptHandlerConcurrencyTest, LoopFollowUpsSnapshotsStyleAndFeedbackTogether)
{
    const std::string platform = GetParam();
    auto source = std::make_shared<RotatingSource>(clock);
    auto feedback = std::make_shared<fakes::ScriptedFeedback>();
    auto image_client = std::make_shared<GenerationHandler>(kSlot, std::make_shared<ManualTimeSource>());
    fakes::RecordingSession session;
    auto handler = std::make_unique<PromptHandler>(nullptr, source, "uid", image_client, feedback, platform,
                                                   &session, clock);
    session.handler = handler.get();

    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::atomic<size_t> longest_history{0};

    std::thread loop([&] { handler->prompt(); });

    // The session's snapshot task: copies, a song check and a clear now and then.
    std::thread reader([&] {
        int round = 0;
        while (!done) {
            const auto [prompts, addresses] = handler->history_snapshot();
            longest_history = std::max({longest_history.load(), prompts.size(), addresses.size()});
            const auto song = source->find_current_song();
            if (song && handler->prev_song_id() != song->at("id"))
                handler->clear_data();
            if (++round % 20 == 0)
                handler->clear_data();
            handler->workingPrompts();
            handler->metadata();
            ++snapshots;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::thread styles([&] {
        std::mt19937 random(7);
        while (!done) {
            PromptType::instance().select_prompt_type(static_cast<int>(random() % 18));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    std::thread feedback_editor([&] {
        int n = 0;
        while (!done) {
            if (++n % 4 == 0)
                feedback->clear();
            else
                feedback->submit("wish " + std::to_string(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });

    // At least three seconds of everything at once, and on a loaded machine
    // as long as it takes for every kind of work to have happened often.
    const auto enough = [&] {
        return snapshots.load() > 100 && images.generation_count() > 10u &&
               chat.texts(ChatKind::FollowUp).size() > 5u && chat.texts(ChatKind::FirstBatch).size() > 3u &&
               chat.texts(ChatKind::Directive).size() > 3u;
    };
    const auto at_least = Clock::now() + std::chrono::seconds(3);
    const auto at_most = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < at_least || (!enough() && Clock::now() < at_most))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    handler->stop();
    loop.join();
    done = true;
    reader.join();
    styles.join();
    feedback_editor.join();
    ASSERT_TRUE(handler->wait_for_follow_ups(10));

    EXPECT_LE(longest_history.load(), PromptHandler::MAX_HISTORY);
    EXPECT_GT(snapshots.load(), 100);
    EXPECT_GT(images.generation_count(), 10u);
    EXPECT_GT(chat.texts(ChatKind::FollowUp).size(), 5u);
    EXPECT_GT(chat.texts(ChatKind::FirstBatch).size(), 3u);
    EXPECT_GT(chat.texts(ChatKind::Directive).size(), 3u);
    EXPECT_EQ(session.stops.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Platforms, PromptHandlerConcurrencyTest, ::testing::Values("spotify", "local", "apple"));

TEST(PromptTypeConcurrencyTest, ReadersSeeWholeStylesWhileTheStyleChanges)
{
    PromptType& catalogue = PromptType::instance();
    std::set<std::string> hints;
    for (int number = 1; number <= 16; ++number) {
        catalogue.select_prompt_type(number);
        hints.insert(catalogue.short_style_hint());
    }

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i)
            catalogue.select_prompt_type(i % 18);
    });
    std::vector<std::thread> readers;
    std::atomic<int> mixed{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!hints.count(catalogue.short_style_hint()))
                    ++mixed;
                if (catalogue.number_of(catalogue.getCurPromp()) == 0)
                    ++mixed;
            }
        });
    for (auto& reader : readers)
        reader.join();
    done = true;
    writer.join();
    catalogue.select_prompt_type(1);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
