#include "Core/ManualTimeSource.h"

#include <gtest/gtest.h>

namespace {

TEST(ManualTimeSource, SleepAdvancesTheClockAtOnceAndIsRecorded)
{
    ManualTimeSource clock(100.0);
    clock.sleep(1.0);
    clock.sleep(2.5);
    clock.advance(10);
    EXPECT_DOUBLE_EQ(clock.now(), 113.5);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 2.5}));
}

TEST(SystemTimeSource, NowIsWallClockSeconds)
{
    const double now = TimeSource::system()->now();
    EXPECT_GT(now, 1.6e9);
    EXPECT_LT(now, 4.0e9);
}

} // namespace
