// A long evening compressed in time: the main window with a Spotify session
// runs until 1,500 pictures have reached the display (about two hours of
// real use), and resident memory is printed every 100 pictures. Once the
// picture history is full (its byte budget or its count bound), memory
// should stay flat, and at the end it should be at most 300 MiB.
//
// The session's clock runs fast (its one-second waits take a millisecond),
// the window's poll is called directly instead of every 5 seconds, and the
// in-process stand-ins answer at once, the text-to-image service after a
// moment (kPictureLatencyMs) so that the window's fetches keep up with the
// session as they do in real time. The pictures are the stand-in's own
// paintings of the service's output size, painted once at the start and
// served in turn: the real service paints elsewhere, and painting here, on
// every server thread, would count the painter's working memory as the
// application's. The song changes every few pictures,
// as it would in an evening of music, so the loop also clears and starts
// anew. The stand-ins' request records and the captured log are emptied at
// every report, so they do not count as growth; what remains is the
// application's memory (and the stand-ins' fixed caches).
//
// Usage: session [--quick] [pictures=1500] [pictures_per_song=15]
//   --quick: 30 pictures, a new song every 10; too few to fill the history,
//   so no target is judged.
// Exits 1 when the session did not start or the pictures did not come.

#include "BenchArguments.h"
#include "PicturePainter.h"
#include "ResidentMemory.h"
#include "UI/MainWindowRig.h"

#include "Handlers/Main.h"
#include "UI/GUIHandler.h"
#include "UI/ImageManager.h"
#include "UI/PlaybackLayer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;

constexpr double kTargetGrowthMiB = 50.0;
constexpr double kTargetResidentMiB = 300.0;
// The window's 5-second poll, at the session clock's speed.
constexpr int kPollEveryMs = 5;
// A picture takes the service about this long: longer than the window's
// download and decoding of the one before.
constexpr int kPictureLatencyMs = 60;
constexpr int kPaintings = 12;

// Real time, sped up: `now` runs `speed` times faster than the steady clock
// and a sleep takes 1/`speed` of its length.
class FastClock : public TimeSource {
public:
    explicit FastClock(double speed) : speed_(speed), begin_(std::chrono::steady_clock::now()) {}

    double now() const override
    {
        const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        return kStart + real * speed_;
    }

    void sleep(double seconds) override
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed_));
    }

private:
    static constexpr double kStart = 1'700'000'000.0;
    const double speed_;
    const std::chrono::steady_clock::time_point begin_;
};

double heap_in_use_mib() { return mallinfo2().uordblks / (1024.0 * 1024.0); }

void play_song(MainWindowRig& rig, int number)
{
    const std::string id = "song" + std::to_string(number);
    rig.spotify.play(SpotifyStandIn::track(id, "Evening Song " + std::to_string(number), 240000,
                                           "Artist " + std::to_string(number % 7)),
                     60000);
}

// The service's pictures: each address gets one of a few paintings in the
// session's style (the catalogue's first, "AI") at the service's output size,
// in turn.
void serve_prepainted_pictures(MainWindowRig& rig)
{
    auto paintings = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < kPaintings; ++i)
        paintings->push_back(PicturePainter::paint_png("an evening picture number " + std::to_string(i),
                                                       PicturePainter::Look::AI, 1024, 720));
    rig.images.server().route("GET", R"(/images/(\d+)\.png)", [paintings](const RecordedRequest& request) {
        StubAnswer answer;
        const int id = std::atoi(request.path.c_str() + std::strlen("/images/"));
        answer.body = (*paintings)[static_cast<size_t>(id) % paintings->size()];
        answer.content_type = "image/png";
        return answer;
    });
}

void forget_records(MainWindowRig& rig)
{
    rig.chat.clear_requests();
    rig.images.clear_requests();
    rig.spotify.api().clear_requests();
    rig.db.server().clear_requests();
    rig.log.clear();
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const BenchArguments args(argc, argv);
    const int pictures = args.number(0, 1500, 30);
    const int per_song = args.number(1, 15, 10);
    if (pictures <= 0 || per_song <= 0) {
        std::fprintf(stderr, "usage: session [--quick] [pictures=1500] [pictures_per_song=15]\n");
        return 2;
    }

    PlaybackLayer::set_session_time_for_testing(std::make_shared<FastClock>(1000.0));
    MainWindowRig rig;
    rig.chat.set_latency_ms(0);
    rig.images.set_latency_ms(kPictureLatencyMs);
    serve_prepainted_pictures(rig);
    int song = 1;
    play_song(rig, song);

    GUIHandler& window = rig.open();
    window.resize(1400, 900);
    window.show();
    rig.connect_spotify(window);
    rig.start(window);
    // The poll is driven from here.
    window.update_timer->stop();
    const std::shared_ptr<Main> session = window.main();
    if (!session) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }

    int arrived = 0, failed = 0;
    QObject::connect(window.image_manager, &ImageManager::picture_arrived, [&] { ++arrived; });
    QObject::connect(window.image_manager, &ImageManager::fetch_failed, [&] { ++failed; });

    std::printf("long session: %d pictures, a new song every %d, history keeps %d pictures and %lld MiB, platform %s\n",
                pictures, per_song, ImageManager::kHistoryLimit, ImageManager::kHistoryByteBudget >> 20,
                qPrintable(QGuiApplication::platformName()));
    const long start_kib = resident_kib();
    std::printf("  at the start:      %7.1f MiB resident (heap in use %.1f MiB)\n", start_kib / 1024.0,
                heap_in_use_mib());

    QElapsedTimer clock, since_poll;
    clock.start();
    since_poll.start();
    long at_full_kib = -1, peak_kib = start_kib;
    const int report_every = std::min(100, std::max(1, pictures / 5));
    int next_report = report_every, reported = 0, full_at = -1;
    while (arrived < pictures) {
        if (clock.elapsed() > 30 * 60 * 1000) {
            std::printf("  gave up after 30 minutes at %d pictures\n", arrived);
            return 1;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (since_poll.elapsed() >= kPollEveryMs) {
            window.update_song_info();
            since_poll.restart();
        }
        if (arrived / per_song + 1 > song && arrived < pictures)
            play_song(rig, ++song);
        peak_kib = std::max(peak_kib, resident_kib());
        if (arrived >= next_report && reported < arrived) {
            forget_records(rig);
            const long now_kib = resident_kib();
            // Full once the history keeps fewer pictures than arrived.
            if (at_full_kib < 0 && window.image_manager->history_size() < arrived) {
                at_full_kib = now_kib;
                full_at = arrived;
            }
            std::printf("  after %4d pictures: %7.1f MiB resident (heap in use %.1f MiB), history %d (%.1f MiB"
                        " downloaded), %.0f s\n",
                        arrived, now_kib / 1024.0, heap_in_use_mib(), window.image_manager->history_size(),
                        window.image_manager->history_bytes() / 1048576.0, clock.elapsed() / 1000.0);
            std::fflush(stdout);
            reported = arrived;
            next_report = (arrived / report_every + 1) * report_every;
        }
    }
    forget_records(rig);
    const long end_kib = resident_kib();
    const double end_mib = end_kib / 1024.0;
    std::printf("  songs %d, failed fetches %d, %.0f s of real time\n", song, failed, clock.elapsed() / 1000.0);
    if (at_full_kib < 0) {
        std::printf("  the history never filled (%d pictures): %.1f MiB resident at the end, peak %.1f MiB;"
                    " no target judged\n",
                    arrived, end_mib, peak_kib / 1024.0);
    } else {
        const double growth_mib = (end_kib - at_full_kib) / 1024.0;
        std::printf("  growth after the history was full (%d -> %d pictures): %+.1f MiB; peak %.1f MiB;"
                    " target < %.0f MiB: ratio %.2f -> %s\n",
                    full_at, arrived, growth_mib, peak_kib / 1024.0, kTargetGrowthMiB,
                    std::max(0.0, growth_mib) / kTargetGrowthMiB, growth_mib < kTargetGrowthMiB ? "met" : "MISSED");
        std::printf("  resident at the end: %.1f MiB; target <= %.0f MiB: ratio %.2f -> %s\n", end_mib,
                    kTargetResidentMiB, end_mib / kTargetResidentMiB, end_mib <= kTargetResidentMiB ? "met" : "MISSED");
    }

    window.stop_backend();
    rig.end_sessions();
    PlaybackLayer::set_session_time_for_testing(nullptr);
    return 0;
}
