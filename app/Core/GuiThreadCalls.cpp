#include "Core/GuiThreadCalls.h"

#include <QCoreApplication>
#include <QThread>

GuiThreadCalls* GuiThreadCalls::instance()
{
    // One for the process, living on the GUI thread; never deleted, as calls
    // may be posted until the process ends.
    static GuiThreadCalls* const calls = [] {
        auto* created = new GuiThreadCalls;
        created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return calls;
}

void GuiThreadCalls::post(std::function<void()> call)
{
    if (!QCoreApplication::instance())
        return;
    GuiThreadCalls* calls = instance();
    {
        std::lock_guard<std::mutex> lock(calls->mutex_);
        calls->pending_.push_back(std::move(call));
    }
    QMetaObject::invokeMethod(calls, "run_pending", Qt::QueuedConnection);
}

void GuiThreadCalls::run_pending()
{
    std::deque<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due.swap(pending_);
    }
    for (const std::function<void()>& call : due)
        call();
}
