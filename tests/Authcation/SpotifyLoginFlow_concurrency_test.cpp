// The Spotify authorisation worker runs on a thread of its own and hands its
// outcome to the GUI thread by queued calls; the manager may be gone by then.

#include "Authcation/MusicPlatformManager.h"

#include "Core/DialogRecorder.h"
#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

// Qt Multimedia's own threads are out of ThreadSanitizer's sight (see sanitizer_defaults.cpp).
extern "C" const char lumetto_tsan_ignores_uninstrumented_libraries = 1;

namespace {

constexpr int kWaitMs = 20000;

int free_port() { return StackPorts::free_port(); }

// The browser: follows the consent page back to the listener unless told to wait.
class Browser : public QObject {
    Q_OBJECT
public:
    Browser() { QDesktopServices::setUrlHandler("http", this, "open"); }
    ~Browser() override
    {
        QDesktopServices::unsetUrlHandler("http");
        for (std::thread& visit : visits_)
            visit.join();
    }
    std::atomic<bool> follows{true};
    std::atomic<int> opened{0};

    // Comes back to the last page it was sent to, late.
    void follow_last() { visit(last_); }

public slots:
    void open(const QUrl& url)
    {
        ++opened;
        last_ = url;
        if (follows)
            visit(url);
    }

private:
    void visit(const QUrl& url)
    {
        visits_.emplace_back([address = url.toString(QUrl::FullyEncoded).toStdString()] {
            const HttpResponse consent = HttpClient::get(address, 5000);
            if (consent.status == 302)
                HttpClient::get(consent.header("Location"), 10000);
        });
    }

    QUrl last_;
    std::vector<std::thread> visits_;
};

class MusicPlatformManagerConcurrency : public ::testing::Test {
protected:
    MusicPlatformManagerConcurrency()
        : redirect_uri("http://127.0.0.1:" + std::to_string(free_port()) + "/callback"),
          spotify("client-abc", "secret-Hq7Lp3", redirect_uri)
    {
        env.set("HOME", home.path());
        env.set("LUMETTO_LIBRARY_DIR", home.file("library"));
        env.set("SPOTIFY_CLIENT_ID", "client-abc");
        env.set("SPOTIFY_CLIENT_SECRET", "secret-Hq7Lp3");
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        db.page_writes("users/u1", {{"email", "u1@example.com"}});
    }

    EnvGuard env;
    TempDir home;
    std::string redirect_uri;
    SpotifyStandIn spotify;
    AppleTestDatabase db;
    DialogRecorder boxes;
    Browser browser;
    LogCapture log;
};

TEST_F(MusicPlatformManagerConcurrency, TheWorkersOutcomeReachesTheGuiThread)
{
    MusicPlatformManager manager("u1");
    QThread* const gui = QThread::currentThread();
    std::atomic<bool> on_gui{false};
    QObject::connect(&manager, &MusicPlatformManager::platform_changed,
                     [&] { on_gui = QThread::currentThread() == gui; });
    manager.connect_to_spotify();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.platform() == "spotify"; }, kWaitMs));
    EXPECT_TRUE(on_gui.load());
    EXPECT_TRUE(manager.spotify_client());
}

TEST_F(MusicPlatformManagerConcurrency, AManagerGoneBeforeTheLoginEndsIsLeftAlone)
{
    browser.follows = false;
    auto manager = std::make_unique<MusicPlatformManager>("u1");
    manager->connect_to_spotify();
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.opened.load() == 1; }, kWaitMs));
    manager.reset();

    // The login ends now, with a client; its outcome finds no manager.
    browser.follow_last();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log.contains(Log::Channel::Stdout, "Spotify authenticated successfully."); }, kWaitMs));
    QTest::qWait(200);
    EXPECT_TRUE(boxes.messages().empty());
}

} // namespace

#include "SpotifyLoginFlow_concurrency_test.moc"
