#pragma once

#include <QElapsedTimer>
#include <QTest>

// Waits for `condition` while the event loop runs, so that queued calls and
// timers of the thread that waits go on; false once `timeout_ms` has passed.
template <typename Condition>
bool wait_for(Condition condition, int timeout_ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(2);
    }
    return true;
}
