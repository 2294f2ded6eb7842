#include "Core/CountedThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Works started together run on threads of their own and are counted until
// each has ended; waiting for them ends as the last one does.
TEST(CountedThreadsConcurrency, EachWorkRunsOnItsOwnThreadAndIsCountedUntilItEnds)
{
    ASSERT_TRUE(CountedThreads::wait_until_idle(10000)) << "threads of an earlier test still run";
    constexpr int kWorks = 3;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<std::thread::id>> ran(kWorks);
    for (int i = 0; i < kWorks; ++i) {
        ASSERT_TRUE(CountedThreads::start("counted test", [released, &ran, i] {
            ran[static_cast<size_t>(i)].set_value(std::this_thread::get_id());
            // Bounded, so that a start that ran the work in place fails instead of hanging.
            released.wait_for(std::chrono::seconds(10));
        }));
    }

    std::vector<std::thread::id> threads;
    for (auto& promise : ran) {
        auto started = promise.get_future();
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        threads.push_back(started.get());
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id());
        for (size_t j = i + 1; j < threads.size(); ++j)
            EXPECT_NE(threads[i], threads[j]);
    }
    EXPECT_EQ(CountedThreads::running(), kWorks);
    EXPECT_FALSE(CountedThreads::wait_until_idle(100));

    release.set_value();
    EXPECT_TRUE(CountedThreads::wait_until_idle(10000));
    EXPECT_EQ(CountedThreads::running(), 0);
}

} // namespace
