#pragma once

#include "Core/TimeSource.h"

#include <atomic>
#include <mutex>
#include <vector>

// A clock that only moves when told to, or when someone sleeps on it: a sleep
// advances the clock by its length at once (after a short real yield, so other
// threads get to run). Safe from several threads; it records every sleep.
class ManualTimeSource : public TimeSource {
public:
    explicit ManualTimeSource(double start = 1'700'000'000.0);

    double now() const override;
    void sleep(double seconds) override;

    void advance(double seconds);
    void set_now(double seconds);
    std::vector<double> sleeps() const;
    void set_real_yield_us(int microseconds) { real_yield_us_ = microseconds; }

private:
    mutable std::mutex mutex_;
    double now_;
    std::vector<double> sleeps_;
    std::atomic<int> real_yield_us_{0};
};
