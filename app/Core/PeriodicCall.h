#pragma once

#include "Core/TimeSource.h"

#include <functional>
#include <memory>
#include <string>

class QTimer;

// A service call that a timer makes on the GUI thread again and again (the
// Spotify playback-state tick, the main window's song poll, the Apple Music
// login's token poll). A hung service must not hold the window: each call
// gets a short bound (kCallBudgetMs in all, a token grant included), and a
// call that used it up (a time-out) gives the service a rest, twice as long
// as the one before and at least two periods of that call, up to
// kMaxRestMs. While the service rests its periodic calls are not made;
// once the rest is over they try again, and the first call that succeeds
// ends the back-off. The user's own actions keep their longer bounds.
//
// The rest belongs to the service, not to one timer: calls that reach the
// same service (the playback-state tick and the song poll both ask the
// Spotify Web API) share a Service, so a hung service costs the window one
// time-out per rest, not one per timer.
class PeriodicCall {
public:
    static constexpr long kCallBudgetMs = 1000;
    static constexpr long kMaxRestMs = 30000;

    enum class Outcome { Succeeded, Failed };

    // How one service has answered the periodic calls lately. GUI thread only.
    class Service {
    public:
        // Time-outs since its last success.
        int stalls() const { return stalls_; }
        bool resting(double now) const { return now < rest_ends_at_; }

    private:
        friend class PeriodicCall;
        int stalls_ = 0;
        long rest_ms_ = 0;
        double rest_ends_at_ = 0;
    };

    // `timer` (not owned) fires the calls every `period_ms`; `name` says in
    // the log which poll waits. `clock` times the rests (null: the clock set
    // for testing, else the real one).
    PeriodicCall(QTimer* timer, int period_ms, std::string name, std::shared_ptr<TimeSource> clock = nullptr);

    // The clock of the periodic calls made afterwards without one of their
    // own (null: the real clock), so a test can let rests pass at once.
    static void set_clock_for_testing(std::shared_ptr<TimeSource> clock);

    // One tick for `service`: unless it rests, runs `call` under the short
    // bound, then sets the timer's next interval from how the call went.
    // Only a call that did not find its bound spent can succeed.
    void run(Service& service, const std::function<Outcome()>& call);
    // The same for a service of this call's own.
    void run(const std::function<Outcome()>& call) { run(own_service_, call); }

    const Service& own_service() const { return own_service_; }
    int period_ms() const { return period_ms_; }

private:
    void restart_timer(long interval_ms);

    QTimer* const timer_;
    const int period_ms_;
    const std::string name_;
    const std::shared_ptr<TimeSource> clock_;
    Service own_service_;
};
