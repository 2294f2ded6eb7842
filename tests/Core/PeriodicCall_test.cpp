#include "Core/PeriodicCall.h"

#include "Core/ManualTimeSource.h"
#include "Core/UserActionDeadline.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

using Outcome = PeriodicCall::Outcome;

// What a call meets in place of a service: an answer, a failure at once, or
// nothing until its bound is spent (a blocking call charges the open
// deadlines with the time it waited).
enum class Service { Answers, FailsAtOnce, Hangs };

Outcome call_to(Service service)
{
    switch (service) {
    case Service::Answers:
        return Outcome::Succeeded;
    case Service::FailsAtOnce:
        return Outcome::Failed;
    case Service::Hangs:
        UserActionDeadline::charge(UserActionDeadline::call_timeout_ms(UserActionDeadline::kCallMs));
        return Outcome::Failed;
    }
    return Outcome::Failed;
}

// A timer's periodic call on a test clock: each tick comes when the timer's
// interval has passed since the one before.
struct Poll {
    Poll(int period_ms, std::shared_ptr<ManualTimeSource> clock, const char* name = "test poll")
        : clock(std::move(clock)), call(&timer, period_ms, name, this->clock)
    {
        timer.start(period_ms);
    }

    void tick(PeriodicCall::Service& service, Service behaviour)
    {
        call.run(service, [&] {
            ++calls;
            return call_to(behaviour);
        });
    }
    void wait_interval() { clock->advance(timer.interval() / 1000.0); }

    QTimer timer;
    std::shared_ptr<ManualTimeSource> clock;
    PeriodicCall call;
    int calls = 0;
};

TEST(PeriodicCallTest, EachCallIsBoundToAboutASecond)
{
    QTimer timer;
    PeriodicCall poll(&timer, 5000, "test poll");
    long bound = -1;
    poll.run([&] {
        bound = UserActionDeadline::call_timeout_ms(UserActionDeadline::kCallMs);
        return Outcome::Succeeded;
    });
    EXPECT_EQ(bound, PeriodicCall::kCallBudgetMs);

    // A user action keeps its own, longer bound.
    const UserActionDeadline action;
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(UserActionDeadline::kCallMs), UserActionDeadline::kCallMs);
}

TEST(PeriodicCallTest, TimeOutsRestTheServiceLongerEachTimeUntilACallSucceeds)
{
    struct Case {
        const char* what;
        int period_ms;
        std::vector<Service> ticks;
        std::vector<int> intervals; // after each tick
        int stalls_at_end;
    };
    const Case cases[] = {
        {"a service that answers", 1000, {Service::Answers, Service::Answers}, {1000, 1000}, 0},
        {"a hung service, doubling up to thirty seconds",
         1000,
         {Service::Hangs, Service::Hangs, Service::Hangs, Service::Hangs, Service::Hangs, Service::Hangs},
         {2000, 4000, 8000, 16000, 30000, 30000},
         6},
        {"an answer ends the back-off",
         1000,
         {Service::Hangs, Service::Hangs, Service::Answers},
         {2000, 4000, 1000},
         0},
        {"a quick failure neither rests the service nor ends its back-off",
         1000,
         {Service::FailsAtOnce, Service::Hangs, Service::FailsAtOnce, Service::Hangs},
         {1000, 2000, 2000, 4000},
         2},
        {"a five-second poll rests at least two periods",
         5000,
         {Service::Hangs, Service::Hangs, Service::Hangs, Service::Answers},
         {10000, 20000, 30000, 5000},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Poll poll(c.period_ms, std::make_shared<ManualTimeSource>());
        PeriodicCall::Service service;
        std::vector<int> intervals;
        for (const Service behaviour : c.ticks) {
            poll.tick(service, behaviour);
            intervals.push_back(poll.timer.interval());
            EXPECT_TRUE(poll.timer.isActive());
            poll.wait_interval();
        }
        EXPECT_EQ(intervals, c.intervals);
        EXPECT_EQ(poll.calls, static_cast<int>(c.ticks.size())) << "after each rest the service is asked again";
        EXPECT_EQ(service.stalls(), c.stalls_at_end);
        const bool hung = std::find(c.ticks.begin(), c.ticks.end(), Service::Hangs) != c.ticks.end();
        EXPECT_EQ(log.contains(Log::Channel::Diagnostic, "WARNING: test poll: the service did not answer in time"),
                  hung);
    }
}

// The playback-state tick and the song poll both ask the Spotify Web API:
// while it rests after a time-out of one, the other does not call it.
TEST(PeriodicCallTest, CallsToOneServiceShareItsRest)
{
    const auto clock = std::make_shared<ManualTimeSource>();
    Poll tick(1000, clock, "tick");
    Poll poll(5000, clock, "poll");
    PeriodicCall::Service web_api;

    tick.tick(web_api, Service::Hangs); // rests 2 s
    poll.tick(web_api, Service::Hangs);
    EXPECT_EQ(poll.calls, 0);
    EXPECT_EQ(poll.timer.interval(), 5000) << "its own period, which is longer than the rest";

    clock->advance(2.0);
    poll.tick(web_api, Service::Hangs); // rests max(4 s, two of its periods)
    EXPECT_EQ(poll.calls, 1);
    EXPECT_EQ(poll.timer.interval(), 10000);
    clock->advance(3.0);
    tick.tick(web_api, Service::Answers);
    EXPECT_EQ(tick.calls, 1);
    EXPECT_EQ(tick.timer.interval(), 7000) << "the rest's remaining seven seconds";
    EXPECT_EQ(web_api.stalls(), 2);

    clock->advance(7.0);
    tick.tick(web_api, Service::Answers);
    EXPECT_EQ(tick.calls, 2);
    EXPECT_EQ(tick.timer.interval(), 1000);
    EXPECT_EQ(web_api.stalls(), 0);
    poll.tick(web_api, Service::Answers);
    EXPECT_EQ(poll.calls, 2);
    EXPECT_EQ(poll.timer.interval(), 5000);
}

TEST(PeriodicCallTest, AStoppedTimerStaysStopped)
{
    QTimer timer;
    timer.setInterval(1000);
    PeriodicCall poll(&timer, 1000, "test poll");
    poll.run([] { return call_to(Service::Hangs); });
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.interval(), 2000);
}

} // namespace
