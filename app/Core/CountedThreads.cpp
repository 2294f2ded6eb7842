#include "Core/CountedThreads.h"

#include "Core/ThreadEntry.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace {

struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    static Count& instance()
    {
        static Count* count = new Count;
        return *count;
    }
    void enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
    }
    void leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        idle.notify_all();
    }
};

} // namespace

bool CountedThreads::start(const char* name, std::function<void()> work)
{
    Count::instance().enter();
    try {
        ThreadEntry::start(name, [work = std::move(work)] {
            work();
            Count::instance().leave();
        }).detach();
        return true;
    } catch (const std::exception&) {
        Count::instance().leave();
        return false;
    }
}

bool CountedThreads::wait_until_idle(int timeout_ms)
{
    Count& count = Count::instance();
    std::unique_lock<std::mutex> lock(count.mutex);
    return count.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count.running == 0; });
}

int CountedThreads::running()
{
    Count& count = Count::instance();
    std::lock_guard<std::mutex> lock(count.mutex);
    return count.running;
}
