#pragma once

#include "Core/ManualTimeSource.h"
#include "Core/PeriodicCall.h"

#include <QTimer>

#include <memory>

// The rests of periodic calls on a test clock: the calls built while it
// exists wait them out on it, and `wait_for_tick` lets the timer's interval
// pass at once, as if the timer had waited it.
class PeriodicCallClock {
public:
    PeriodicCallClock() { PeriodicCall::set_clock_for_testing(clock_); }
    ~PeriodicCallClock() { PeriodicCall::set_clock_for_testing(nullptr); }
    PeriodicCallClock(const PeriodicCallClock&) = delete;
    PeriodicCallClock& operator=(const PeriodicCallClock&) = delete;

    void wait_for_tick(const QTimer& timer) { clock_->advance(timer.interval() / 1000.0); }

private:
    const std::shared_ptr<ManualTimeSource> clock_ = std::make_shared<ManualTimeSource>();
};
