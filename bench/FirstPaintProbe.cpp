// Preloaded (LD_PRELOAD) into the programs the start-up benchmark starts:
// the application's own executable and the bare window. When the application
// object is built, it installs a filter that waits for the first paint of a
// top-level window of the class named by LUMETTO_PROBE_WINDOW_CLASS; once that
// paint is done it prints "LUMETTO-FIRST-PAINT <CLOCK_MONOTONIC nanoseconds>"
// on standard output and ends the process, so the parent can take the time
// from its own start and the peak resident memory from the child's usage.

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

class FirstPaintProbe : public QObject {
public:
    explicit FirstPaintProbe(std::string window_class) : window_class_(std::move(window_class)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow() && watched->inherits(window_class_.c_str())) {
            seen_ = true;
            // Runs once the window's paint and the flush that follows are through.
            QMetaObject::invokeMethod(this, [] { report_and_exit(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    static void report_and_exit()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        std::fflush(stdout);
        const std::string line = "\nLUMETTO-FIRST-PAINT " + std::to_string(ns) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
            _exit(3);
        _exit(0);
    }

    std::string window_class_;
    bool seen_ = false;
};

void install_probe()
{
    const char* window_class = std::getenv("LUMETTO_PROBE_WINDOW_CLASS");
    if (!window_class || !*window_class)
        return;
    auto* probe = new FirstPaintProbe(window_class);
    probe->moveToThread(QCoreApplication::instance()->thread());
    QCoreApplication::instance()->installEventFilter(probe);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
