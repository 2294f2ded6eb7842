// The picture area's cost on the GUI thread, and its memory over a long
// evening and under hostile pictures.
//
// A picture host on 127.0.0.1 serves PNG pictures with photo-like content at
// the image service's typical output sizes. The image panel sits in a window
// sized like the main window's picture area, driven by the real ImageManager
// with its real fetches and decoding threads.
//
// 1. GUI-thread time per arrival: for each picture, the time the GUI thread
//    spends handling the queued calls that the fetch and decoding threads
//    hand it (append, scale, set on the label, buttons) and then the
//    window's repaint. Measured inside QApplication::notify, so only
//    GUI-thread work counts; download and decoding run elsewhere.
// 2. GUI-thread time per Previous/Next through a history of 40 pictures: the
//    step itself and the repaint after it, at a person's pace (the
//    neighbour decoded ahead has had its moment), at a held key's repeat
//    rate, and as fast as the GUI thread goes (steps that outrun the
//    decoding ahead decode on the GUI thread: shown for information).
// 3. Resident memory while distinct pictures arrive one after another: it
//    grows until the byte budget (or the count bound) is full, then should
//    stay flat.
// 4. Hostile pictures: 20 PNGs of 8192 x 4882 at 16 bits a channel (a few
//    hundred KB each, 320 MB each decoded) must all be refused; 20 of the
//    largest size there may be (4096 x 4096, 16 bits) must be held within
//    the byte budget. Resident memory is printed before and after.
//
// Usage: display [--quick] [arrivals_per_size=100] [memory_pictures=1000]
//   --quick: a few rounds of each part, seconds in all.
// Exits 1 when a part could not be measured (a picture that did not come, a
// hostile picture that was not refused). Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise (e.g. QT_QPA_PLATFORM=xcb under Xvfb).

#include "BenchArguments.h"
#include "PngWriter.h"
#include "ResidentMemory.h"
#include "StubServer.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/PictureDecoder.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kTargetP95Ms = 16.0;
// A person pressing Previous again and again, and a key held down (the usual
// keyboard repeat of 30 a second).
constexpr int kPersonsPaceMs = 150;
constexpr int kHeldKeyPaceMs = 33;

// Times the GUI thread's handling of the events that make up an arrival or a
// step: the queued calls from the picture threads and the window's repaints.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const bool handover = event->type() == QEvent::MetaCall && receiver &&
                              std::strcmp(receiver->metaObject()->className(), "GuiThreadCalls") == 0;
        const bool repaint = receiver == window && event->type() == QEvent::UpdateRequest;
        if (!handover && !repaint)
            return QApplication::notify(receiver, event);
        const auto begin = Steady::now();
        const bool result = QApplication::notify(receiver, event);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
        if (handover) {
            handover_ms += ms;
            ++handovers;
        } else {
            repaint_ms += ms;
            ++repaints;
        }
        return result;
    }

    void reset()
    {
        handover_ms = repaint_ms = 0;
        handovers = repaints = 0;
    }

    QObject* window = nullptr;
    double handover_ms = 0;
    double repaint_ms = 0;
    int handovers = 0;
    int repaints = 0;
};

// A picture with smooth shapes and grain, so that it compresses like a
// generated image rather than like a flat colour.
std::string photo_like_png(int width, int height, unsigned seed)
{
    QImage picture(width, height, QImage::Format_RGB32);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            const int r = int(128 + 100 * std::sin(6.0 * u + seed)) + grain(random);
            const int g = int(128 + 100 * std::sin(5.0 * v + 2.0 * u)) + grain(random);
            const int b = int(128 + 100 * std::cos(7.0 * (u + v))) + grain(random);
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::ceil(p * values.size())) - 1);
    return values[at];
}

double mean(const std::vector<double>& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

const char* verdict(double p95) { return p95 < kTargetP95Ms ? "met" : "MISSED"; }

// The pictures served, made once: "<w>x<h>", "hostile", "largest" -> PNG bytes.
const std::map<std::string, std::string>& served_pictures()
{
    static const std::map<std::string, std::string> pictures = [] {
        std::map<std::string, std::string> made;
        for (const auto& [w, h] : {std::pair{1024, 720}, std::pair{1024, 1024}})
            made[std::to_string(w) + "x" + std::to_string(h)] = photo_like_png(w, h, static_cast<unsigned>(w + h));
        made["hostile"] = PngWriter::encode_flat_rgb16(8192, 4882, 0x1234, 0x5678, 0x9abc);
        made["largest"] = PngWriter::encode_flat_rgb16(PictureDecoder::kMaxPictureSide, PictureDecoder::kMaxPictureSide,
                                                       0x4321, 0x8765, 0xcba9);
        return made;
    }();
    return pictures;
}

struct Rig {
    TimedApplication& app;
    StubServer host;
    const std::map<std::string, std::string>& pictures = served_pictures();
    QWidget window;
    ImagePanel* panel = nullptr;
    ImageManager* manager = nullptr;
    int arrived = 0;
    int failed = 0;
    int next_number = 1;

    explicit Rig(TimedApplication& application) : app(application)
    {
        host.route("GET", R"(/pic/([0-9a-z]+)/(\d+)\.png)", [this](const RecordedRequest& request) {
            const size_t from = std::strlen("/pic/");
            const std::string kind = request.path.substr(from, request.path.find('/', from) - from);
            StubAnswer answer;
            answer.body = pictures.at(kind);
            answer.content_type = "image/png";
            return answer;
        });
        // The picture area of a main window at 90% of a 1920 x 1080 screen.
        auto* layout = new QVBoxLayout(&window);
        panel = new ImagePanel;
        layout->addWidget(panel);
        window.resize(1400, 480);
        manager = new ImageManager(panel->image_label, panel->prev_image_button, panel->next_image_button, &window);
        QObject::connect(manager, &ImageManager::picture_arrived, [this] { ++arrived; });
        QObject::connect(manager, &ImageManager::fetch_failed, [this] { ++failed; });
        window.show();
        app.window = &window;
        wait_until([&] { return window.isVisible(); });
        QCoreApplication::processEvents();
    }

    std::string next_url(const std::string& kind)
    {
        return host.base_url() + "/pic/" + kind + "/" + std::to_string(next_number++) + ".png";
    }

    // Hands over one new address and waits for its arrival and the repaint after it.
    bool arrive(const std::string& kind)
    {
        const int before = arrived;
        const int repaints_before = app.repaints;
        manager->fetch_and_display_image(std::vector<std::string>{next_url(kind)});
        return wait_until([&] { return arrived > before && app.repaints > repaints_before; });
    }
    // Hands over one new address and waits for its refusal.
    bool refused(const std::string& kind)
    {
        const int before = failed;
        manager->fetch_and_display_image(std::vector<std::string>{next_url(kind)});
        return wait_until([&] { return failed > before; });
    }
};

bool timing_run(Rig& rig, const std::string& kind, int arrivals)
{
    std::vector<double> per_arrival, handover, repaint;
    for (int i = 0; i < arrivals; ++i) {
        rig.app.reset();
        if (!rig.arrive(kind)) {
            std::printf("  arrival %d of a %s picture did not come\n", i, kind.c_str());
            return false;
        }
        handover.push_back(rig.app.handover_ms);
        repaint.push_back(rig.app.repaint_ms);
        per_arrival.push_back(rig.app.handover_ms + rig.app.repaint_ms);
    }
    const double p95 = percentile(per_arrival, 0.95);
    std::printf("%9s  arrivals %d  GUI ms per arrival: mean %.2f  median %.2f  p95 %.2f  max %.2f"
                "   (hand-over mean %.2f, repaint mean %.2f); target p95 < %.0f ms: %s\n",
                kind.c_str(), arrivals, mean(per_arrival), percentile(per_arrival, 0.5), p95,
                *std::max_element(per_arrival.begin(), per_arrival.end()), mean(handover), mean(repaint), kTargetP95Ms,
                verdict(p95));
    return true;
}

// Steps back through the whole history and forth again, timing each step
// from the click to the end of the repaint after it.
bool stepping_run(Rig& rig, int pause_ms, const char* pace, bool targeted = true)
{
    std::vector<double> per_step;
    ImageManager& manager = *rig.manager;
    const int last = manager.history_size() - 1;
    for (int direction : {-1, +1}) {
        for (int i = 0; i < last; ++i) {
            if (pause_ms > 0) {
                QElapsedTimer pause;
                pause.start();
                wait_until([&] { return pause.elapsed() >= pause_ms; });
            } else {
                QCoreApplication::processEvents();
            }
            rig.app.reset();
            const int repaints_before = rig.app.repaints;
            const auto begin = Steady::now();
            if (direction < 0)
                manager.show_prev_image();
            else
                manager.show_next_image();
            const double step_ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
            if (!wait_until([&] { return rig.app.repaints > repaints_before; }, 10000)) {
                std::printf("  the step %d did not repaint\n", i);
                return false;
            }
            per_step.push_back(step_ms + rig.app.repaint_ms);
        }
    }
    if (manager.current_picture_index() != last) {
        std::printf("  stepping ended at %d, not at %d\n", manager.current_picture_index(), last);
        return false;
    }
    const double p95 = percentile(per_step, 0.95);
    std::printf("  Previous/Next %-20s steps %zu  GUI ms per step: mean %.2f  median %.2f  p95 %.2f  max %.2f",
                pace, per_step.size(), mean(per_step), percentile(per_step, 0.5), p95,
                *std::max_element(per_step.begin(), per_step.end()));
    if (targeted)
        std::printf("; target p95 < %.0f ms: %s\n", kTargetP95Ms, verdict(p95));
    else
        std::printf(" (no target)\n");
    return true;
}

bool memory_run(Rig& rig, int count)
{
    const long start_kib = resident_kib();
    std::printf("resident memory, 1024x720 pictures (history keeps %d pictures and %lld MiB):\n",
                ImageManager::kHistoryLimit, ImageManager::kHistoryByteBudget >> 20);
    std::printf("  before: %.1f MiB\n", start_kib / 1024.0);
    long at_full = -1, peak = start_kib;
    const int report_every = std::max(1, std::min(100, count / 5));
    for (int n = 1; n <= count; ++n) {
        if (!rig.arrive("1024x720")) {
            std::printf("  picture %d did not come\n", n);
            return false;
        }
        const long now = resident_kib();
        peak = std::max(peak, now);
        const bool full = rig.manager->history_size() < n;
        if (full && at_full < 0)
            at_full = now;
        if (n % report_every == 0)
            std::printf("  after %4d pictures: %.1f MiB (history %d, %.1f MiB downloaded bytes)\n", n, now / 1024.0,
                        rig.manager->history_size(), rig.manager->history_bytes() / 1048576.0);
    }
    const long end_kib = resident_kib();
    if (at_full < 0)
        std::printf("  the history never filled; peak %.1f MiB\n", peak / 1024.0);
    else
        std::printf("  growth once the history was full (%d pictures on): %+.1f MiB; peak %.1f MiB\n",
                    rig.manager->history_size(), (end_kib - at_full) / 1024.0, peak / 1024.0);
    return true;
}

bool hostile_run(Rig& rig, int count)
{
    const long before = resident_kib();
    long peak = before;
    for (int n = 0; n < count; ++n) {
        if (!rig.refused("hostile")) {
            std::printf("  hostile picture %d was not refused\n", n);
            return false;
        }
        peak = std::max(peak, resident_kib());
    }
    std::printf("hostile pictures: %d of 8192x4882 at 16 bits (%zu KB each): all refused; history %d;"
                " resident %.1f -> %.1f MiB (peak %.1f)\n",
                count, rig.pictures.at("hostile").size() / 1024, rig.manager->history_size(), before / 1024.0,
                resident_kib() / 1024.0, peak / 1024.0);

    const long largest_before = resident_kib();
    peak = largest_before;
    for (int n = 0; n < count; ++n) {
        if (!rig.arrive("largest")) {
            std::printf("  largest picture %d did not come\n", n);
            return false;
        }
        peak = std::max(peak, resident_kib());
    }
    const long long bytes = rig.manager->history_bytes();
    std::printf("largest pictures: %d of %dx%d at 16 bits: history %d, %.1f MiB downloaded bytes (budget %lld MiB):"
                " %s; decoded now %zu; resident %.1f -> %.1f MiB (peak %.1f)\n",
                count, PictureDecoder::kMaxPictureSide, PictureDecoder::kMaxPictureSide, rig.manager->history_size(),
                bytes / 1048576.0, ImageManager::kHistoryByteBudget >> 20,
                bytes <= ImageManager::kHistoryByteBudget ? "within" : "OVER", rig.manager->decoded_positions().size(),
                largest_before / 1024.0, resident_kib() / 1024.0, peak / 1024.0);
    return bytes <= ImageManager::kHistoryByteBudget;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TimedApplication app(argc, argv);
    const BenchArguments args(argc, argv);
    const bool quick = args.quick();
    const int arrivals = args.number(0, 100, 5);
    const int memory_pictures = args.number(1, 1000, 10);
    const int history_for_steps = quick ? 6 : 40;
    const int hostile = quick ? 2 : 20;
    if (arrivals <= 0 || memory_pictures < 0) {
        std::fprintf(stderr, "usage: display [--quick] [arrivals_per_size=100] [memory_pictures=1000]\n");
        return 2;
    }

    bool measured = true;
    {
        Rig rig(app);
        std::printf("platform %s, label %dx%d\n", qPrintable(QGuiApplication::platformName()),
                    rig.panel->image_label->width(), rig.panel->image_label->height());
        for (const char* kind : {"1024x720", "1024x1024"}) {
            std::printf("  PNG %s: %zu KiB\n", kind, rig.pictures.at(kind).size() / 1024);
            measured = measured && timing_run(rig, kind, arrivals);
        }
        ImageManager::wait_for_fetch_threads(30000);
    }
    if (measured) {
        Rig rig(app);
        for (int n = 0; n < history_for_steps && measured; ++n)
            measured = rig.arrive("1024x720");
        measured = measured && stepping_run(rig, kPersonsPaceMs, "at a person's pace") &&
                   stepping_run(rig, kHeldKeyPaceMs, "with the key held") &&
                   stepping_run(rig, 0, "as fast as it goes", false);
        ImageManager::wait_for_fetch_threads(30000);
    }
    if (measured && memory_pictures > 0) {
        // A fresh window, so the history starts empty.
        Rig rig(app);
        measured = memory_run(rig, memory_pictures);
        ImageManager::wait_for_fetch_threads(30000);
    }
    if (measured) {
        Rig rig(app);
        measured = hostile_run(rig, hostile);
        ImageManager::wait_for_fetch_threads(30000);
    }
    if (!measured)
        std::printf("could not measure everything: see above\n");
    return measured ? 0 : 1;
}
