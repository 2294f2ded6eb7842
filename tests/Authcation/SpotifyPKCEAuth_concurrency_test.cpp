#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <future>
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

// The login runs on a background thread while the GUI thread opens the
// browser; afterwards the client and the object's state are read from
// several threads at once.
TEST(SpotifyPKCEAuthConcurrency, LoginOnAWorkerThenSharedClient)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string redirect = "http://127.0.0.1:" + std::to_string(probe.serverPort()) + "/callback";
    probe.close();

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
    auto login = std::async(std::launch::async, [&auth] { return auth.authenticate(); });
    const bool ended = QTest::qWaitFor(
        [&] { return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
    if (!ended)
        HttpClient::get(redirect + "?error=test_gave_up", 2000);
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

} // namespace

#include "SpotifyPKCEAuth_concurrency_test.moc"
