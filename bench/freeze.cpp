// How much of the time a hung service holds the main window: the window is
// shown with a running session, then the service stops answering (it takes
// in requests and never answers, as a stalled server does) and the event
// loop runs on. A probe timer on the GUI thread fires every 10 ms; any gap
// between two firings beyond that is time in which the window could not
// react. Two cases, each with the calls the window makes on the GUI thread:
//  - Spotify: the Web API hangs (the playback controls' once-a-second
//    playback-state tick and the 5-second song poll both call it);
//  - Apple Music: the database hangs (the 5-second song poll reads the
//    now-playing record from it).
// The session's own threads call the hung service too; they are not the
// GUI thread and do not count.
//
// Prints, per case, the blocked fraction of the first minute, of the whole
// span and of its second half (where the back-off has settled), against the
// target of 10 %. Exits non-zero when the service was never called while it
// hung, as nothing was then measured.
//
// Usage: freeze [--quick] [seconds_per_case=180]
//   --quick: six seconds a case, too short for the figures to mean much but
//   enough to see that the window, the session and the hang still work.

#include "BenchArguments.h"
#include "UI/MainWindowRig.h"

#include "Handlers/Main.h"
#include "UI/GUIHandler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;

constexpr double kTarget = 0.10;
constexpr int kProbeMs = 10;
// Longer than any span measured: the service never answers.
constexpr int kHungMs = 60 * 60 * 1000;

// Stretches of time (seconds since the probe started) when the GUI thread
// did not get to its timer.
struct Blocked {
    double from;
    double to;
};

class Probe
{
public:
    Probe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kProbeMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double now = clock_.nsecsElapsed() / 1e9;
            const double expected = last_ + kProbeMs / 1000.0;
            if (now - expected > 0.05)
                blocked_.push_back({expected, now});
            last_ = now;
        });
    }

    void start()
    {
        clock_.start();
        last_ = 0;
        timer_.start();
    }

    // The blocked share of [from, to].
    double share(double from, double to) const
    {
        double blocked = 0;
        for (const Blocked& b : blocked_)
            blocked += std::max(0.0, std::min(b.to, to) - std::max(b.from, from));
        return to > from ? blocked / (to - from) : 0;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    std::vector<Blocked> blocked_;
};

void run_event_loop_for(double seconds)
{
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, qApp, &QCoreApplication::quit);
    QApplication::exec();
}

// One case: builds the window, starts it, hangs the service, measures.
// False when nothing could be measured.
bool measure(const char* what, double seconds, const std::function<GUIHandler&(MainWindowRig&)>& open_connected,
             const std::function<void(MainWindowRig&, bool hung)>& hang,
             const std::function<size_t(MainWindowRig&)>& requests)
{
    MainWindowRig rig;
    GUIHandler& window = open_connected(rig);
    window.resize(1400, 900);
    window.show();
    rig.start(window);
    const std::shared_ptr<Main> session = window.main();
    if (!session || !pump_until([&] { return session->loop_threads() == 1; })) {
        std::fprintf(stderr, "%s: the session did not start\n", what);
        return false;
    }
    run_event_loop_for(2.0);

    const size_t requests_before = requests(rig);
    Probe probe;
    hang(rig, true);
    probe.start();
    run_event_loop_for(seconds);
    const size_t requests_while_hung = requests(rig) - requests_before;
    hang(rig, false);

    const double first_minute = probe.share(0, std::min(60.0, seconds));
    const double whole = probe.share(0, seconds);
    const double settled = probe.share(seconds / 2, seconds);
    std::printf("%s, %.0f s hung, %zu requests reached the service (the session's threads' too)\n", what, seconds,
                requests_while_hung);
    std::printf("  GUI thread blocked: first %.0f s %.1f %%, whole span %.1f %%, second half %.1f %%; "
                "target < %.0f %% -> %s\n",
                std::min(60.0, seconds), 100 * first_minute, 100 * whole, 100 * settled, 100 * kTarget,
                whole < kTarget ? "met" : "MISSED");
    window.stop_backend();
    return requests_while_hung > 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const BenchArguments arguments(argc, argv);
    const double seconds = arguments.number(0, 180, 6);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: freeze [--quick] [seconds_per_case=180]\n");
        return 2;
    }

    const bool spotify = measure(
        "Spotify, Web API hung", seconds,
        [](MainWindowRig& rig) -> GUIHandler& {
            rig.spotify.play(SpotifyStandIn::track("t1", "Harbour Lights", 240000), 1000);
            GUIHandler& window = rig.open();
            rig.connect_spotify(window);
            return window;
        },
        [](MainWindowRig& rig, bool hung) { rig.spotify.api().set_latency_ms(hung ? kHungMs : 0); },
        [](MainWindowRig& rig) { return rig.spotify.api().requests().size(); });

    const bool apple = measure(
        "Apple Music, database hung", seconds,
        [](MainWindowRig& rig) -> GUIHandler& {
            const std::string user = std::string("users/") + MainWindowRig::kUser;
            rig.db.page_writes(user + "/appleMusic", {{"userToken", "linked"}});
            rig.db.page_writes(user + "/player/apple/nowPlaying",
                               {{"track", {{"id", "am-1"}, {"name", "Harbour Lights"}, {"artist", "The Piers"}}}});
            rig.store(user + "/info/platform", "apple");
            return rig.open(); // the linked Apple Music gives a session at once
        },
        [](MainWindowRig& rig, bool hung) { rig.db.server().set_latency_ms(hung ? kHungMs : 0); },
        [](MainWindowRig& rig) { return rig.db.server().requests().size(); });

    return spotify && apple ? 0 : 1;
}
