#pragma once

#include <chrono>

// Keeps the service calls that windows make on the GUI thread short.
//
// A blocking call on the GUI thread freezes every window until it returns.
// The rules below hold there without any help from the caller:
//  - each HTTP request gets at most kCallMs (a shorter time-out of its own
//    stays); a database call, token grant included, gets kCallMs in all;
//  - the database client and its token source make one attempt: a refused
//    token is dropped, so the next call asks for a new one, but the call is
//    not repeated.
// A slot that carries out one user action (a button, a tick of a poll, the
// close of a window) opens a deadline at its start:
//
//     void SomeWindow::on_button()
//     {
//         const UserActionDeadline deadline;
//         ... service calls, boxes ...
//     }
//
// All calls made while it is open share its budget (kActionMs unless given);
// a call that finds the budget spent fails at once as a time-out, so the slot
// ends with its usual failure message. Only time spent waiting for services
// counts: a message box the user reads in between costs nothing. A poll
// whose call ran long restarts its timer afterwards, so that it does not fire
// again at once:
//
//     if (deadline.elapsed_ms() >= timer->interval()) timer->start();
//
// A deadline opened while another is open (a slot calling a slot, a database
// call inside an action) gets the smaller of its own budget and what the
// outer one has left; its calls count against both. A deadline opened inside
// a nested event loop (a timer slot while a modal dialog runs) stands on its
// own: the outer deadlines neither bound it nor pay for it.
//
// Off the GUI thread (the thread of the QCoreApplication) nothing changes:
// calls keep their own time-outs and retries, and a deadline does nothing.
class UserActionDeadline {
public:
    static constexpr long kCallMs = 5000;
    static constexpr long kActionMs = 10000;
    // The error of a call that found no time left.
    static constexpr const char* kNoTimeLeft = "Operation timed out: no time was left for this action";

    explicit UserActionDeadline(long budget_ms = kActionMs);
    ~UserActionDeadline();
    UserActionDeadline(const UserActionDeadline&) = delete;
    UserActionDeadline& operator=(const UserActionDeadline&) = delete;

    // Wall-clock time since the deadline was opened.
    long elapsed_ms() const;
    // What is left of this deadline's own budget (its full budget off the GUI thread).
    long remaining_ms() const { return remaining_ms_; }

    // True on the thread of the QCoreApplication, while one exists.
    static bool on_gui_thread();
    // The time-out a blocking call may use now on this thread: `wanted_ms`
    // off the GUI thread; on it, at most kCallMs and what the open deadlines
    // have left. 0 means no time is left.
    static long call_timeout_ms(long wanted_ms);
    // Counts time spent blocking against the open deadlines of this thread.
    static void charge(long spent_ms);
    static void charge_since(std::chrono::steady_clock::time_point start);

private:
    friend struct DeadlineStack;

    bool active_ = false;
    int loop_level_ = 0;
    long remaining_ms_ = 0;
    std::chrono::steady_clock::time_point opened_;
};
