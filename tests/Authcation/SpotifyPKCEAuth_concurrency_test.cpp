#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The browser: the authorise address, then the redirect to the listener.
class RedirectFollower : public QObject {
    Q_OBJECT

public slots:
    void open(const QUrl& url)
    {
        const HttpResponse authorise = HttpClient::get(url.toString(QUrl::FullyEncoded).toStdString(), 5000);
        if (authorise.status == 302)
            HttpClient::get(authorise.header("Location"), 5000);
    }
};

// The browser that only notes which pages it was asked to open.
class OpenedPages : public QObject {
    Q_OBJECT

public:
    int count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(pages_.size());
    }
    QUrl last() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pages_.back();
    }

public slots:
    void open(const QUrl& url)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_.push_back(url);
    }

private:
    mutable std::mutex mutex_;
    std::vector<QUrl> pages_;
};

// The login runs on a background thread while the GUI thread opens the
// browser; afterwards the client and the object's state are read from
// several threads at once.
TEST(SpotifyPKCEAuthConcurrency, LoginOnAWorkerThenSharedClient)
{
    const std::string redirect = "http://127.0.0.1:" + std::to_string(StackPorts::free_port()) + "/callback";

    TempDir home;
    EnvGuard env;
    SpotifyStandIn spotify("client-abc", "secret-xyz", redirect);
    env.set("HOME", home.path());
    env.set("SPOTIFY_CLIENT_ID", "client-abc");
    env.set("SPOTIFY_CLIENT_SECRET", "secret-xyz");
    env.set("SPOTIFY_REDIRECT_URL", redirect);
    env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
    env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
    RedirectFollower browser;
    QDesktopServices::setUrlHandler("http", &browser, "open");

    SpotifyPKCEAuth auth;
    auth.set_redirect_timeout_ms(30000);
    auto login = std::async(std::launch::async, [&auth] { return auth.authenticate(); });
    while (login.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QTest::qWait(20);
    const SpotifyAuthResult result = login.get();
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_TRUE(result.ok()) << result.error.message;

    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 1000);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (auth.authenticate().client != result.client || !auth.profile())
                    ++wrong;
                if (!result.client->current_playback().ok())
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Forged answers from several threads at once while one login waits; a newer
// login started on another thread ends it and takes its port; the browser
// then finishes the newer one.
TEST(SpotifyPKCEAuthConcurrency, ForgedAnswersAndANewerLoginWhileOneWaits)
{
    const std::string redirect = "http://127.0.0.1:" + std::to_string(StackPorts::free_port()) + "/callback";

    TempDir home;
    EnvGuard env;
    SpotifyStandIn spotify("client-abc", "secret-xyz", redirect);
    env.set("HOME", home.path());
    env.set("SPOTIFY_CLIENT_ID", "client-abc");
    env.set("SPOTIFY_CLIENT_SECRET", "secret-xyz");
    env.set("SPOTIFY_REDIRECT_URL", redirect);
    env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
    env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
    OpenedPages pages;
    QDesktopServices::setUrlHandler("http", &pages, "open");

    SpotifyPKCEAuth first;
    first.set_redirect_timeout_ms(30000);
    auto waiting = std::async(std::launch::async, [&first] { return first.authenticate(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.count() == 1; }, 10000));

    std::atomic<int> taken{0};
    std::vector<std::thread> forgers;
    for (int t = 0; t < 4; ++t) {
        forgers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string query = "?code=forged-" + std::to_string(t) + "-" + std::to_string(i) + "&state=x" +
                                          std::to_string(i);
                // Refused, or no listener at all while the port changes hands.
                const long status = HttpClient::get(redirect + query, 5000).status;
                if (status != 400 && status != 0)
                    ++taken;
            }
        });
    }
    SpotifyPKCEAuth second;
    second.set_redirect_timeout_ms(30000);
    auto newer = std::async(std::launch::async, [&second] { return second.authenticate(); });
    for (auto& forger : forgers)
        forger.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.count() == 2; }, 10000));
    const SpotifyAuthResult given_up = waiting.get();

    const HttpResponse consent = HttpClient::get(pages.last().toString(QUrl::FullyEncoded).toStdString(), 5000);
    EXPECT_EQ(HttpClient::get(consent.header("Location"), 5000).status, 200);
    while (newer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QTest::qWait(20);
    const SpotifyAuthResult result = newer.get();
    QDesktopServices::unsetUrlHandler("http");

    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(given_up.error.kind, SpotifyError::Kind::Cancelled);
    EXPECT_TRUE(result.ok()) << result.error.message;
    const auto exchanges = spotify.accounts().requests("POST", "/api/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].param("code").rfind("forged", 0), std::string::npos);
}

} // namespace

#include "SpotifyPKCEAuth_concurrency_test.moc"
