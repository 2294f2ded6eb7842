#include "Core/PeriodicCall.h"

#include "Core/Log.h"
#include "Core/UserActionDeadline.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

struct TestClock {
    std::mutex mutex;
    std::shared_ptr<TimeSource> clock;
};

TestClock& test_clock()
{
    static TestClock instance;
    return instance;
}

std::shared_ptr<TimeSource> clock_or_default(std::shared_ptr<TimeSource> clock)
{
    if (clock)
        return clock;
    TestClock& chosen = test_clock();
    std::lock_guard<std::mutex> lock(chosen.mutex);
    return chosen.clock ? chosen.clock : TimeSource::system();
}

} // namespace

PeriodicCall::PeriodicCall(QTimer* timer, int period_ms, std::string name, std::shared_ptr<TimeSource> clock)
    : timer_(timer), period_ms_(period_ms), name_(std::move(name)), clock_(clock_or_default(std::move(clock)))
{
}

void PeriodicCall::set_clock_for_testing(std::shared_ptr<TimeSource> clock)
{
    TestClock& chosen = test_clock();
    std::lock_guard<std::mutex> lock(chosen.mutex);
    chosen.clock = std::move(clock);
}

void PeriodicCall::run(Service& service, const std::function<Outcome()>& call)
{
    const double now = clock_->now();
    if (service.resting(now)) {
        // Another call to this service timed out a moment ago: this one
        // would wait just as long. The next tick comes after the rest.
        restart_timer(std::max<long>(period_ms_, std::lround((service.rest_ends_at_ - now) * 1000)));
        return;
    }

    const UserActionDeadline deadline(kCallBudgetMs);
    const Outcome outcome = call();
    // Every blocking call charges the deadline; one that timed out charged all of it.
    if (deadline.remaining_ms() == 0) {
        ++service.stalls_;
        service.rest_ms_ = std::min(kMaxRestMs, std::max(2 * service.rest_ms_, 2L * period_ms_));
        service.rest_ends_at_ = clock_->now() + service.rest_ms_ / 1000.0;
        Log::warning(name_ + ": the service did not answer in time; next try in " +
                     std::to_string(service.rest_ms_ / 1000) + " s");
        restart_timer(service.rest_ms_);
        return;
    }
    if (outcome == Outcome::Succeeded) {
        if (service.stalls_ > 0)
            Log::info(name_ + ": the service answers again");
        service = Service();
        if (timer_->interval() != period_ms_) {
            restart_timer(period_ms_);
            return;
        }
    }
    // A call that ran long counts the next interval from now, so the window
    // gets its events before the next call.
    if (deadline.elapsed_ms() >= timer_->interval())
        restart_timer(timer_->interval());
}

void PeriodicCall::restart_timer(long interval_ms)
{
    timer_->setInterval(static_cast<int>(interval_ms));
    if (timer_->isActive())
        timer_->start();
}
