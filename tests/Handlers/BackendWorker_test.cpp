#include "Handlers/BackendWorker.h"

#include "Handlers/Main.h"
#include "SessionRig.h"
#include "StubServer.h"
#include "support/QtWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A Spotify Web API whose player requests wait until the test opens the gate.
class HeldSpotify {
public:
    HeldSpotify()
    {
        server_.route("GET", "/v1/me/player.*", [this](const RecordedRequest&) {
            ++arrived;
            std::unique_lock<std::mutex> lock(mutex_);
            opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
            ++answered;
            return StubAnswer::text("", 204);
        });
    }
    ~HeldSpotify() { open(); }

    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::string api_base_url() const { return server_.base_url() + "/v1"; }

    std::atomic<int> arrived{0};
    std::atomic<int> answered{0};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    StubServer server_;
};

class BackendWorkerTest : public ::testing::Test, public rig::SessionRig {
protected:
    ~BackendWorkerTest() override
    {
        held.open();
        end_all();
    }

    HeldSpotify held;
};

// The main window's start: a new worker on a new thread, both disposed of when done.
TEST_F(BackendWorkerTest, RunReturnsBeforeTheFirstRequestAndFinishedFollowsAtOnce)
{
    env.set("SPOTIFY_API_BASE_URL", held.api_base_url());
    auto session = make("spotify", std::make_shared<SpotifyWebApi>("held-token"));
    session->running = true;
    session->prompt_handler->start();

    auto* thread = new QThread;
    auto* worker = new BackendWorker(session);
    worker->moveToThread(thread);
    QObject receiver;
    bool finished = false, thread_done = false;
    QString error;
    QObject::connect(thread, &QThread::started, worker, &BackendWorker::run);
    QObject::connect(worker, &BackendWorker::finished, thread, &QThread::quit);
    QObject::connect(worker, &BackendWorker::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(worker, &BackendWorker::finished, &receiver, [&] { finished = true; });
    QObject::connect(worker, &BackendWorker::error, &receiver, [&](const QString& text) { error = text; });
    QObject::connect(thread, &QThread::finished, &receiver, [&] { thread_done = true; });
    thread->start();

    ASSERT_TRUE(wait_for([&] { return finished && thread_done; }));
    // Done while the session's first question to the source is still unanswered.
    EXPECT_EQ(held.answered.load(), 0);
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(wait_for([&] { return held.arrived.load() >= 2; }));
    EXPECT_EQ(session->loop_threads(), 1);
    EXPECT_EQ(session->snapshot_threads(), 1);
    held.open();
    EXPECT_TRUE(wait_for([&] { return held.answered.load() >= 2; }));
}

TEST_F(BackendWorkerTest, FailureBecomesErrorWithTracebackThenFinished)
{
    BackendWorker worker(nullptr);
    QStringList events;
    QObject::connect(&worker, &BackendWorker::error, [&](const QString& text) { events << "error:" + text; });
    QObject::connect(&worker, &BackendWorker::finished, [&] { events << "finished"; });

    worker.run();

    ASSERT_EQ(events.size(), 2);
    EXPECT_TRUE(events[0].startsWith("error:There is no generation session to start.\n\nTraceback:\nCall trace"))
        << events[0].toStdString();
    EXPECT_EQ(events[1], "finished");
}

} // namespace
