// The session with everything that touches it at once: the GUI thread reading
// the snapshot and pressing Start and Stop, the snapshot thread replacing the
// snapshot and clearing the loop on song changes, the loop and its follow-up
// tasks. Run under ThreadSanitizer.
#include "Handlers/Main.h"

#include "Core/ManualTimeSource.h"
#include "SessionRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using rig::eventually;
using Steady = std::chrono::steady_clock;

// A new song every 60 clock seconds.
class RotatingSource : public NowPlayingSource {
public:
    explicit RotatingSource(std::shared_ptr<ManualTimeSource> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

    std::optional<SongRecord> find_current_song() override
    {
        const std::string n = std::to_string(static_cast<long>((clock_->now() - start_) / 60.0));
        return fakes::song("id-" + n, "Song " + n, "Artist " + n);
    }
    TimeContext get_time_context() override { return {{"elapsed_time", 30}, {"song_length", 180}}; }

private:
    std::shared_ptr<ManualTimeSource> clock_;
    const double start_;
};

class MainConcurrencyTest : public ::testing::Test, public rig::SessionRig {};

TEST_F(MainConcurrencyTest, GuiReadsWhileTheSnapshotIsReplacedAndTheLoopCleared)
{
    // Every loop second passes in three real milliseconds.
    auto fast = std::make_shared<ManualTimeSource>();
    fast->set_real_yield_us(3000);
    auto session = std::make_shared<Main>(spotify_client(), feedback, "u1", kSlot, "spotify", fast,
                                          std::make_shared<RotatingSource>(fast));
    chat.set_delay_ms(fakes::ChatKind::FollowUp, 3);
    start(*session);

    size_t reads = 0, with_pictures = 0, longest = 0;
    int cycles = 0;
    const auto until = Steady::now() + std::chrono::seconds(3);
    auto next_cycle = Steady::now() + std::chrono::milliseconds(700);
    while (Steady::now() < until) {
        const auto [prompts, addresses] = session->gui_snapshot();
        longest = std::max({longest, prompts.size(), addresses.size(), session->gui_prompts().size(),
                            session->urlList().size()});
        with_pictures += addresses.empty() ? 0 : 1;
        ++reads;
        std::this_thread::sleep_for(std::chrono::microseconds(100)); // a busy window, not a spinning one
        // Now and then the user presses Stop and Start again.
        if (Steady::now() > next_cycle) {
            stop(*session);
            start(*session);
            ++cycles;
            next_cycle = Steady::now() + std::chrono::milliseconds(700);
        }
    }
    stop(*session);
    ASSERT_TRUE(threads_ended(*session));
    session->prompt_handler->wait_for_follow_ups(10);

    EXPECT_GT(reads, 1000u);
    EXPECT_GT(with_pictures, 0u);
    EXPECT_GT(cycles, 0);
    EXPECT_LE(longest, PromptHandler::MAX_HISTORY);
    EXPECT_GT(images.generation_count(), 5u);
}

TEST_F(MainConcurrencyTest, TheWindowSwapsItsListenerAndReadsPromptsWhileTheLoopTellsOfPictures)
{
    auto fast = std::make_shared<ManualTimeSource>();
    fast->set_real_yield_us(2000);
    auto session = std::make_shared<Main>(spotify_client(), feedback, "u1", kSlot, "spotify", fast,
                                          std::make_shared<RotatingSource>(fast));
    std::atomic<int> first{0}, second{0};
    start(*session);
    const auto until = Steady::now() + std::chrono::seconds(2);
    size_t known_prompts = 0;
    for (int round = 0; Steady::now() < until; ++round) {
        std::atomic<int>& counter = round % 2 ? first : second;
        session->set_picture_listener([&counter](const std::string&, const std::string&) { ++counter; });
        const std::vector<std::string> addresses = session->urlList();
        for (const std::string& prompt : session->prompts_of(addresses))
            known_prompts += prompt.empty() ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session->set_picture_listener(nullptr);
    const int told = first + second;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop(*session);
    ASSERT_TRUE(threads_ended(*session));
    session->prompt_handler->wait_for_follow_ups(10);

    EXPECT_GT(told, 0);
    EXPECT_EQ(first + second, told); // nobody is told once the listener is gone
    EXPECT_GT(known_prompts, 0u);
}

TEST_F(MainConcurrencyTest, StartStopStormNeverLeavesTwoLoopsAtWork)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    images.set_latency_ms(150);
    auto session = make_spotify();
    int most_threads = 0;
    for (int round = 0; round < 20; ++round) {
        start(*session);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 0 ? 120 : 15));
        most_threads = std::max(most_threads, session->loop_threads());
        stop(*session);
    }
    start(*session);
    ASSERT_TRUE(eventually([&] { return session->loop_threads() == 1 && session->snapshot_threads() == 1; }));
    // Then exactly two threads keep the rhythm: one loop, one snapshot task.
    // On a busy machine the one thread seen may still be the last stale run's,
    // which sleeps once more before it sees that its run is over and lets the
    // new one in; so a window with other sleepers is tried again, a few times.
    size_t sleepers = 0;
    for (int window = 0; window < 10 && sleepers != 2; ++window) {
        const auto since = Steady::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sleepers = clock->sleepers_since(since);
    }
    EXPECT_EQ(sleepers, 2u);

    stop(*session);
    EXPECT_TRUE(threads_ended(*session));
    EXPECT_GE(most_threads, 1);
}

} // namespace
