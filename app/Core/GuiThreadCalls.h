#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

// Runs functions on the application's GUI thread, in the order they were
// posted, from any thread. The functions wait in a queue of our own under a
// mutex; only the request to run them, which carries nothing, goes through
// Qt's event queue. So what a function captured on the posting thread reaches
// the GUI thread under a lock that ThreadSanitizer sees (Qt hands events over
// under its own futex lock, which it cannot see).
class GuiThreadCalls : public QObject {
    Q_OBJECT

public:
    // Queues `call` for the GUI thread; without an application object it is dropped.
    static void post(std::function<void()> call);

private slots:
    void run_pending();

private:
    GuiThreadCalls() = default;
    static GuiThreadCalls* instance();

    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
};
