#include "Core/UserActionDeadline.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Set while a QCoreApplication exists; background threads compare against it
// without touching Qt.
std::atomic<std::thread::id> gui_thread_id{};

void forget_gui_thread() { gui_thread_id.store(std::thread::id()); }

void remember_gui_thread()
{
    gui_thread_id.store(std::this_thread::get_id());
    qAddPostRoutine(forget_gui_thread);
}

int current_loop_level() { return QThread::currentThread()->loopLevel(); }

} // namespace

// Runs inside every QCoreApplication constructor (at once if one exists already).
Q_COREAPP_STARTUP_FUNCTION(remember_gui_thread)

// The open deadlines of the GUI thread, innermost last. Only the GUI thread
// touches it.
struct DeadlineStack {
    static std::vector<UserActionDeadline*>& open()
    {
        static std::vector<UserActionDeadline*> deadlines;
        return deadlines;
    }

    // The deadlines that bound a call made now: those opened in the event
    // loop that is running now.
    template <typename Visit>
    static void for_each_current(Visit visit)
    {
        const int level = current_loop_level();
        for (UserActionDeadline* deadline : open())
            if (deadline->loop_level_ == level)
                visit(*deadline);
    }
};

UserActionDeadline::UserActionDeadline(long budget_ms)
    : remaining_ms_(std::max(0L, budget_ms)), opened_(std::chrono::steady_clock::now())
{
    if (!on_gui_thread())
        return;
    active_ = true;
    loop_level_ = current_loop_level();
    DeadlineStack::open().push_back(this);
}

UserActionDeadline::~UserActionDeadline()
{
    if (!active_)
        return;
    auto& open = DeadlineStack::open();
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

long UserActionDeadline::elapsed_ms() const
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - opened_).count());
}

bool UserActionDeadline::on_gui_thread()
{
    const std::thread::id gui = gui_thread_id.load();
    return gui != std::thread::id() && gui == std::this_thread::get_id();
}

long UserActionDeadline::call_timeout_ms(long wanted_ms)
{
    if (!on_gui_thread())
        return wanted_ms;
    long allowed = std::min(wanted_ms, kCallMs);
    DeadlineStack::for_each_current(
        [&allowed](const UserActionDeadline& deadline) { allowed = std::min(allowed, deadline.remaining_ms_); });
    return std::max(0L, allowed);
}

void UserActionDeadline::charge(long spent_ms)
{
    if (spent_ms <= 0 || !on_gui_thread())
        return;
    DeadlineStack::for_each_current([spent_ms](UserActionDeadline& deadline) {
        deadline.remaining_ms_ = std::max(0L, deadline.remaining_ms_ - spent_ms);
    });
}

void UserActionDeadline::charge_since(std::chrono::steady_clock::time_point start)
{
    using namespace std::chrono;
    charge(static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - start).count()));
}
