#include "Core/ManualTimeSource.h"

#include <chrono>
#include <thread>

ManualTimeSource::ManualTimeSource(double start) : now_(start) {}

double ManualTimeSource::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualTimeSource::sleep(double seconds)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(seconds);
        if (seconds > 0)
            now_ += seconds;
    }
    const int yield_us = real_yield_us_;
    if (yield_us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(yield_us));
    else
        std::this_thread::yield();
}

void ManualTimeSource::advance(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
}

void ManualTimeSource::set_now(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = seconds;
}

std::vector<double> ManualTimeSource::sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}
