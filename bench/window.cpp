// Pictures on screen: the real main window with a Spotify session against
// stand-ins held back like the real services (each chat request 400 ms, each
// picture 2 s), on the real clock, with the window's own 5-second poll.
//
// A sampler thread watches the loop's picture list every 2 ms and notes when
// each address first stands there ("appended"); an event filter on the
// picture label notes when each picture is first painted there. Songs change
// every few pictures. It prints:
//  - every picture the session made that is missing from the history;
//  - appended -> painted, per picture: median and p95;
//  - per song change: the pipeline's own time from the new song to its first
//    address, and the time to that picture's first paint.
//
// Usage: window [--quick] [songs=8] [pictures_per_song=9]
//   --quick: 2 songs of 2 pictures, the stand-ins held back a quarter as
//   long; seconds in all.
// Exits 1 when it could not measure (the session did not start, a song
// brought no picture, the run took too long).

#include "BenchArguments.h"
#include "UI/MainWindowRig.h"

#include "Handlers/Main.h"
#include "Handlers/PromptHandler.h"
#include "UI/GUIHandler.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;
using Steady = std::chrono::steady_clock;

constexpr double kTargetMedianSeconds = 0.6;
constexpr double kTargetP95Seconds = 1.2;
constexpr double kTargetSongChangeSeconds = 1.0;
constexpr int kChatLatencyMs = 400;
constexpr int kPictureLatencyMs = 2000;
constexpr int kSongLengthMs = 600000;

double seconds_between(Steady::time_point from, Steady::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::ceil(p * values.size())) - 1);
    return values[at];
}

// Notes when each address first stands in the loop's picture list.
class AppendedSampler {
public:
    explicit AppendedSampler(std::shared_ptr<Main> session) : session_(std::move(session))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~AppendedSampler()
    {
        stop_ = true;
        thread_.join();
    }

    std::map<std::string, Steady::time_point> appended() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return appended_;
    }
    // The first address that appeared at or after `since`.
    std::optional<std::pair<std::string, Steady::time_point>> first_since(Steady::time_point since) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<std::pair<std::string, Steady::time_point>> first;
        for (const auto& [address, at] : appended_)
            if (at >= since && (!first || at < first->second))
                first = {address, at};
        return first;
    }

private:
    void run()
    {
        while (!stop_) {
            const std::vector<std::string> list = session_->prompt_handler->GeneratedList();
            const auto now = Steady::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& address : list)
                    appended_.emplace(address, now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const std::shared_ptr<Main> session_;
    mutable std::mutex mutex_;
    std::map<std::string, Steady::time_point> appended_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Notes when each picture is first painted on the label.
class PaintWatcher : public QObject {
public:
    PaintWatcher(QLabel* label, ImageManager* manager) : label_(label), manager_(manager)
    {
        label_->installEventFilter(this);
    }

    std::optional<Steady::time_point> painted(const std::string& address) const
    {
        const auto it = painted_.find(address);
        return it == painted_.end() ? std::nullopt : std::optional<Steady::time_point>(it->second);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label_ && event->type() == QEvent::Paint && manager_->current_picture_index() >= 0)
            painted_.emplace(manager_->url_at(manager_->current_picture_index()), Steady::now());
        return false;
    }

private:
    QLabel* const label_;
    ImageManager* const manager_;
    std::map<std::string, Steady::time_point> painted_;
};

void play_song(MainWindowRig& rig, int number)
{
    rig.spotify.play(SpotifyStandIn::track("song" + std::to_string(number), "Window Song " + std::to_string(number),
                                           kSongLengthMs, "Artist " + std::to_string(number % 5)),
                     1000);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const BenchArguments args(argc, argv);
    const int songs = args.number(0, 8, 2);
    const int per_song = args.number(1, 9, 2);
    const int slowdown = args.quick() ? 4 : 1;
    if (songs <= 0 || per_song <= 0) {
        std::fprintf(stderr, "usage: window [--quick] [songs=8] [pictures_per_song=9]\n");
        return 2;
    }

    MainWindowRig rig;
    rig.chat.set_latency_ms(kChatLatencyMs / slowdown);
    rig.images.set_latency_ms(kPictureLatencyMs / slowdown);
    play_song(rig, 1);
    GUIHandler& window = rig.open();
    window.resize(1728, 972);
    window.show();
    rig.connect_spotify(window);
    PaintWatcher watcher(window.image_panel->image_label, window.image_manager);

    std::vector<Steady::time_point> song_started{Steady::now()};
    rig.start(window);
    const std::shared_ptr<Main> session = window.main();
    if (!session) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }
    std::printf("window: %d songs of %d pictures, chat %d ms and pictures %d ms a request, platform %s\n", songs,
                per_song, kChatLatencyMs / slowdown, kPictureLatencyMs / slowdown,
                qPrintable(QGuiApplication::platformName()));
    std::fflush(stdout);

    bool measured = true;
    {
        AppendedSampler sampler(session);
        for (int song = 1; song <= songs && measured; ++song) {
            if (song > 1) {
                play_song(rig, song);
                song_started.push_back(Steady::now());
            }
            const Steady::time_point since = song_started.back();
            const auto made_for_song = [&] {
                int n = 0;
                for (const auto& [address, at] : sampler.appended())
                    n += at >= since ? 1 : 0;
                return n;
            };
            measured = pump_until([&] { return made_for_song() >= per_song; }, per_song * 30000 + 60000);
            if (!measured)
                std::printf("  song %d brought %d of %d pictures\n", song, made_for_song(), per_song);
        }
        // The last pictures' downloads.
        pump_until([&] { return window.image_manager->fetches_in_flight() == 0; }, 30000);
        QApplication::processEvents();

        window.stop_backend();
        rig.end_sessions();
        pump_until([] { return false; }, 500);

        if (measured) {
            const auto appended = sampler.appended();
            std::set<std::string> held;
            for (int i = 0; i < window.image_manager->history_size(); ++i)
                held.insert(window.image_manager->url_at(i));
            std::vector<double> delays;
            int missing = 0, unpainted = 0;
            for (const auto& [address, at] : appended) {
                if (!held.count(address)) {
                    ++missing;
                    continue;
                }
                if (const auto painted = watcher.painted(address))
                    delays.push_back(seconds_between(at, *painted));
                else
                    ++unpainted;
            }
            std::printf("  pictures the session made: %zu; missing from the history: %d; in it but never painted: %d"
                        " -> %s\n",
                        appended.size(), missing, unpainted, missing == 0 ? "met" : "MISSED");
            if (delays.empty()) {
                std::printf("  no picture was painted\n");
                measured = false;
            } else {
                const double median = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
                std::printf("  appended -> painted: median %.2f s (target < %.1f: %s), p95 %.2f s (target < %.1f: %s),"
                            " max %.2f s over %zu pictures\n",
                            median, kTargetMedianSeconds, median < kTargetMedianSeconds ? "met" : "MISSED", p95,
                            kTargetP95Seconds, p95 < kTargetP95Seconds ? "met" : "MISSED",
                            *std::max_element(delays.begin(), delays.end()), delays.size());
            }

            std::vector<double> to_address, to_paint, beyond;
            for (size_t song = 0; song < song_started.size(); ++song) {
                const auto first = sampler.first_since(song_started[song]);
                const auto painted = first ? watcher.painted(first->first) : std::nullopt;
                if (!first || !painted) {
                    std::printf("  song %zu: its first picture was not painted\n", song + 1);
                    measured = false;
                    continue;
                }
                to_address.push_back(seconds_between(song_started[song], first->second));
                to_paint.push_back(seconds_between(song_started[song], *painted));
                beyond.push_back(to_paint.back() - to_address.back());
            }
            if (!beyond.empty()) {
                const double worst = *std::max_element(beyond.begin(), beyond.end());
                std::printf("  song change -> first address: median %.2f s; -> first picture painted: median %.2f s;"
                            " painted after its address: median %.2f s, max %.2f s (target < %.1f s: %s)\n",
                            percentile(to_address, 0.5), percentile(to_paint, 0.5), percentile(beyond, 0.5), worst,
                            kTargetSongChangeSeconds, worst < kTargetSongChangeSeconds ? "met" : "MISSED");
            }
        }
    }
    if (!measured)
        std::printf("could not measure everything: see above\n");
    return measured ? 0 : 1;
}
