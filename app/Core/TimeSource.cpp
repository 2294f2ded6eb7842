#include "Core/TimeSource.h"

#include <chrono>
#include <thread>

std::shared_ptr<TimeSource> TimeSource::system()
{
    static const std::shared_ptr<TimeSource> clock = std::make_shared<SystemTimeSource>();
    return clock;
}

double SystemTimeSource::now() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemTimeSource::sleep(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
