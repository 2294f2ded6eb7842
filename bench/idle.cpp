// The cost of waiting: the main window open and shown, a Spotify session
// started while the player reports that nothing is playing, and then nothing
// happens for a while. The loop asks for the song once a second, the snapshot
// thread copies its lists once a second, the window polls every 5 seconds and
// the playback controls keep their own rhythm, all on the real clock.
//
// The window is built as the application object builds it after a login (a
// user id and the image-service key slot), against the in-process stand-ins
// of the database, Spotify, the chat and the image service. Their serving
// threads belong to this process too, so the figure is an upper bound on
// the application's own share.
//
// Prints CPU time (user + system) per second of wall time over the idle span,
// against the target of 1 % of one core, and the GUI thread's own share.
//
// Exits with 1 when the session did not stay idle or never asked for the
// song, since the figure would then not be the one of a waiting session.
//
// Usage: idle [--quick] [seconds=60]
//   --quick: three seconds after a one-second start.

#include "UI/MainWindowRig.h"

#include "Handlers/Main.h"
#include "UI/GUIHandler.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;

constexpr double kTargetShareOfACore = 0.01;

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double wall_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs the event loop, as the application does, for `seconds`.
void idle_for(double seconds)
{
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, qApp, &QCoreApplication::quit);
    QApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool quick = arguments.size() > 1 && arguments[1] == QLatin1String("--quick");
    const int first = quick ? 2 : 1;
    const double seconds = arguments.size() > first ? arguments[first].toDouble() : (quick ? 3.0 : 60.0);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: idle [--quick] [seconds=60]\n");
        return 2;
    }

    MainWindowRig rig;
    rig.spotify.set_nothing_playing();
    GUIHandler& window = rig.open();
    window.resize(1400, 900);
    window.show();
    rig.connect_spotify(window);
    rig.start(window);
    const std::shared_ptr<Main> session = window.main();
    if (!session || !pump_until([&] { return session->loop_threads() == 1 && session->snapshot_threads() == 1; })) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }
    // Start-up work (first requests, first paints) is not idle time.
    idle_for(quick ? 1.0 : 3.0);
    rig.spotify.api().clear_requests();
    rig.log.clear();

    const double wall_before = wall_seconds();
    const double cpu_before = process_cpu_seconds();
    const double gui_before = thread_cpu_seconds();
    idle_for(seconds);
    const double wall = wall_seconds() - wall_before;
    const double cpu = process_cpu_seconds() - cpu_before;
    const double gui = thread_cpu_seconds() - gui_before;

    const bool still_idle = session->running && session->loop_threads() == 1 && window.image_manager->history_size() == 0;
    const size_t song_queries = rig.spotify.api().requests().size();
    const bool measured = still_idle && song_queries > 0;
    const double share = cpu / wall;
    std::printf("idle session (Spotify, nothing playing), window shown, platform %s\n",
                qPrintable(QGuiApplication::platformName()));
    std::printf("  wall %.1f s, process CPU %.3f s, GUI thread CPU %.3f s, Spotify requests served %zu%s%s\n", wall,
                cpu, gui, song_queries, still_idle ? "" : "  (NOT MEASURED: the session did not stay idle)",
                song_queries > 0 ? "" : "  (NOT MEASURED: the session never asked for the song)");
    std::printf("  CPU per wall second: %.3f %% of one core (GUI thread %.3f %%); target < %.0f %%: ratio %.2f -> %s\n",
                100 * share, 100 * gui / wall, 100 * kTargetShareOfACore, share / kTargetShareOfACore,
                share < kTargetShareOfACore ? "met" : "MISSED");

    window.stop_backend();
    return measured ? 0 : 1;
}
