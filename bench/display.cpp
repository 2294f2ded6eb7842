// Picture arrival cost on the GUI thread, and memory over a long evening.
//
// A picture host on 127.0.0.1 serves PNG pictures with photo-like content at
// the image service's typical output sizes. The image panel sits in a window
// sized like the main window's picture area, driven by the real ImageManager
// and its real fetches.
//
// 1. GUI-thread time per arrival: for each picture, the time the GUI thread
//    spends from the fetch's hand-over (the queued delivery to the manager:
//    append, scale, set on the label, buttons) to the end of the draw (the
//    window's next repaint and flush). Measured inside QApplication::notify,
//    so only GUI-thread work counts; download and decoding run elsewhere.
// 2. Resident memory while 1,000 distinct pictures arrive one after another:
//    it grows until the history is full, then should stay flat.
//
// Usage: display [arrivals_per_size=100] [memory_pictures=1000] [memory_side=1024]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise
// (e.g. QT_QPA_PLATFORM=xcb under Xvfb for a real X server).

#include "ResidentMemory.h"
#include "StubServer.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// Times the GUI thread's handling of the events that make up an arrival.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const bool handover = receiver == manager && event->type() == QEvent::MetaCall;
        const bool repaint = receiver == window && event->type() == QEvent::UpdateRequest;
        if (!handover && !repaint)
            return QApplication::notify(receiver, event);
        const auto begin = Steady::now();
        const bool result = QApplication::notify(receiver, event);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
        if (handover) {
            handover_ms += ms;
            ++handovers;
        } else if (handovers > 0) {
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

    QObject* manager = nullptr;
    QObject* window = nullptr;
    double handover_ms = 0;
    double repaint_ms = 0;
    int handovers = 0;
    int repaints = 0;
};

// A picture with smooth shapes and grain, so that it compresses like a
// generated image rather than like a flat colour.
std::string photo_like_png(int side, unsigned seed)
{
    QImage picture(side, side, QImage::Format_RGB32);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const double u = double(x) / side, v = double(y) / side;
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

struct Rig {
    TimedApplication& app;
    StubServer host;
    std::map<int, std::string> pictures; // side -> PNG bytes
    QWidget window;
    ImagePanel* panel = nullptr;
    ImageManager* manager = nullptr;
    int arrived = 0;
    int next_number = 1;

    explicit Rig(TimedApplication& application) : app(application)
    {
        for (int side : {768, 1024})
            pictures[side] = photo_like_png(side, static_cast<unsigned>(side));
        host.route("GET", R"(/pic/(\d+)/(\d+)\.png)", [this](const RecordedRequest& request) {
            int side = 0, n = 0;
            std::sscanf(request.path.c_str(), "/pic/%d/%d.png", &side, &n);
            StubAnswer answer;
            answer.body = pictures.at(side);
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
        window.show();
        app.manager = manager;
        app.window = &window;
        wait_until([&] { return window.isVisible(); });
        QCoreApplication::processEvents();
    }

    // Hands over one new address and waits for its arrival and the repaint after it.
    bool arrive(int side)
    {
        const int before = arrived;
        const int repaints_before = app.repaints;
        const std::string url = host.base_url() + "/pic/" + std::to_string(side) + "/" +
                                std::to_string(next_number++) + ".png";
        manager->fetch_and_display_image(std::vector<std::string>{url});
        return wait_until([&] { return arrived > before && app.repaints > repaints_before; });
    }
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::ceil(p * values.size())) - 1);
    return values[at];
}

void timing_run(Rig& rig, int side, int arrivals)
{
    std::vector<double> per_arrival, handover, repaint;
    for (int i = 0; i < arrivals; ++i) {
        rig.app.reset();
        if (!rig.arrive(side)) {
            std::printf("  arrival %d of a %dx%d picture did not come\n", i, side, side);
            return;
        }
        handover.push_back(rig.app.handover_ms);
        repaint.push_back(rig.app.repaint_ms);
        per_arrival.push_back(rig.app.handover_ms + rig.app.repaint_ms);
    }
    const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
    std::printf("%4dx%-4d  arrivals %d  GUI ms per arrival: mean %.2f  median %.2f  p95 %.2f  max %.2f"
                "   (hand-over mean %.2f, repaint mean %.2f)\n",
                side, side, arrivals, mean(per_arrival), percentile(per_arrival, 0.5), percentile(per_arrival, 0.95),
                *std::max_element(per_arrival.begin(), per_arrival.end()), mean(handover), mean(repaint));
}

void memory_run(Rig& rig, int side, int count)
{
    const long start_kib = resident_kib();
    std::printf("resident memory, %dx%d pictures (history keeps %d):\n", side, side, ImageManager::kHistoryLimit);
    std::printf("  before: %.1f MiB\n", start_kib / 1024.0);
    long at_full = -1, peak = start_kib;
    for (int n = 1; n <= count; ++n) {
        if (!rig.arrive(side)) {
            std::printf("  picture %d did not come\n", n);
            return;
        }
        const long now = resident_kib();
        peak = std::max(peak, now);
        if (n == ImageManager::kHistoryLimit)
            at_full = now;
        if (n % 100 == 0 || n == ImageManager::kHistoryLimit)
            std::printf("  after %4d pictures: %.1f MiB (history %d)\n", n, now / 1024.0,
                        rig.manager->history_size());
    }
    const long end_kib = resident_kib();
    std::printf("  growth after the history was full (%d -> %d pictures): %+.1f MiB; peak %.1f MiB\n",
                ImageManager::kHistoryLimit, count, (end_kib - at_full) / 1024.0, peak / 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TimedApplication app(argc, argv);
    const int arrivals = argc > 1 ? std::atoi(argv[1]) : 100;
    const int memory_pictures = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int memory_side = argc > 3 ? std::atoi(argv[3]) : 1024;

    {
        Rig rig(app);
        std::printf("platform %s, label %dx%d\n", qPrintable(QGuiApplication::platformName()),
                    rig.panel->image_label->width(), rig.panel->image_label->height());
        for (int side : {768, 1024})
            std::printf("  PNG %dx%d: %zu KiB\n", side, side, rig.pictures[side].size() / 1024);
        for (int side : {768, 1024})
            timing_run(rig, side, arrivals);
        ImageManager::wait_for_fetch_threads(30000);
    }
    if (memory_pictures > 0 && (memory_side == 768 || memory_side == 1024)) {
        // A fresh window, so the history starts empty.
        Rig rig(app);
        memory_run(rig, memory_side, memory_pictures);
        ImageManager::wait_for_fetch_threads(30000);
    }
    return 0;
}
