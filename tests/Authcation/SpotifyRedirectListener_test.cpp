#include "Authcation/SpotifyLoginRig.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <numeric>

namespace {

using json = nlohmann::json;

TEST_F(SpotifyLoginTest, ForgedOrStrayCallbacksAreRefusedAndTheLoginWaitsOn)
{
    const std::string denied = "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user "
                               "limit.\nPlease contact help@lumetto.test to request access.";
    for (const bool approves : {true, false}) {
        SCOPED_TRACE(approves ? "the user approves" : "the user refuses");
        spotify->set_user_approves(approves);
        spotify->accounts().clear_requests();
        std::vector<std::pair<std::string, HttpResponse>> answered;
        // Another page, or another program, reaches the redirect address first.
        browser.set_before_redirect([&answered](const QUrl& genuine) {
            const std::string state = QUrlQuery(genuine).queryItemValue("state").toStdString();
            const std::string base = genuine.toString(QUrl::RemoveQuery).toStdString();
            const std::string queries[] = {"code=forged-code&state=forged", "code=forged-code", "code=forged-code&state=",
                                           "error=access_denied", "error=access_denied&state=forged", "state=" + state};
            for (const std::string& query : queries) {
                answered.emplace_back(query, HttpClient::get(base + "?" + query, 5000));
            }
        });
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        ASSERT_EQ(answered.size(), 6u);
        for (const auto& [query, page] : answered) {
            EXPECT_EQ(page.status, 400) << query;
            EXPECT_NE(page.body.find("You can close this window"), std::string::npos) << query;
        }
        EXPECT_NE(answered[0].second.body.find("does not belong to the Spotify login"), std::string::npos);
        EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "WARNING: [AUTH] A request to the Spotify redirect address "
                                                           "did not belong to this login; still waiting for the real one."));

        const auto exchanges = spotify->accounts().requests("POST", "/api/token");
        if (approves) {
            EXPECT_TRUE(result.ok()) << result.error.message;
            ASSERT_EQ(exchanges.size(), 1u);
            EXPECT_NE(exchanges[0].param("code"), "forged-code");
        } else {
            EXPECT_EQ(result.error.kind, SpotifyError::Kind::Authorization);
            EXPECT_EQ(result.error.message, denied);
            EXPECT_TRUE(exchanges.empty());
        }
        EXPECT_EQ(browser.last_page().status, 200);
        EXPECT_FALSE(log.contains("forged-code"));
    }
}

TEST_F(SpotifyLoginTest, IdleConnectionsHoldUpNobody)
{
    // Browsers open connections ahead of need; a local program may open many.
    // The listener keeps at most 16 waiting for their request: each one
    // beyond that closes the oldest.
    constexpr int kOpened = 40;
    constexpr int kKeptWaiting = 16;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    std::vector<int> closed_by_the_listener;
    browser.set_before_redirect([&](const QUrl& genuine) {
        for (int i = 0; i < kOpened; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(genuine.port()));
            if (!socket->waitForConnected(2000))
                continue;
            if (i % 2 == 1) {
                socket->write("GET /callback?code=half-a-request HTTP/1.1\r\n");
                socket->waitForBytesWritten(1000);
            }
            idle.push_back(std::move(socket));
        }
        // Until the listener has dealt with them all, or for five seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (closed_by_the_listener.size() < static_cast<size_t>(kOpened - kKeptWaiting) &&
               std::chrono::steady_clock::now() < deadline) {
            closed_by_the_listener.clear();
            for (int i = 0; i < static_cast<int>(idle.size()); ++i) {
                if (idle[i]->state() == QAbstractSocket::ConnectedState)
                    idle[i]->waitForReadyRead(1);
                if (idle[i]->state() != QAbstractSocket::ConnectedState)
                    closed_by_the_listener.push_back(i);
            }
        }
    });
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_EQ(idle.size(), static_cast<size_t>(kOpened));
    std::vector<int> oldest(kOpened - kKeptWaiting);
    std::iota(oldest.begin(), oldest.end(), 0);
    EXPECT_EQ(closed_by_the_listener, oldest);
    EXPECT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(browser.last_page().status, 200);
    EXPECT_NE(browser.last_page().body.find("The Spotify login is finished."), std::string::npos);
}

TEST_F(SpotifyLoginTest, ANewLoginEndsTheOnePendingAndTakesThePort)
{
    browser.set_mode(Browser::Mode::Ignore);
    SpotifyPKCEAuth abandoned;
    abandoned.set_redirect_timeout_ms(60000);
    auto pending = std::async(std::launch::async, [&abandoned] { return abandoned.authenticate(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.opened().size() == 1; }, 10000));

    // The consent page of the abandoned login, finished late, finds the new
    // login's listener, which does not take it.
    long late_status = 0;
    const QUrl abandoned_page = browser.opened()[0];
    browser.set_before_redirect([&late_status, abandoned_page](const QUrl&) {
        const HttpResponse consent = HttpClient::get(abandoned_page.toString(QUrl::FullyEncoded).toStdString(), 5000);
        late_status = HttpClient::get(consent.header("Location"), 5000).status;
    });
    browser.set_mode(Browser::Mode::Follow);
    SpotifyPKCEAuth next;

    const SpotifyAuthResult result = authenticate(next);

    EXPECT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(late_status, 400);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const SpotifyAuthResult ended = pending.get();
    EXPECT_FALSE(ended.client);
    EXPECT_EQ(ended.error.kind, SpotifyError::Kind::Cancelled);
    EXPECT_FALSE(printed_starting("[AUTH] Port ")); // the port was handed over, not cleaned up
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 1u);
}

TEST_F(SpotifyLoginTest, APendingLoginGivesUpAfterItsTimeOut)
{
    browser.set_mode(Browser::Mode::Ignore);
    SpotifyPKCEAuth auth;
    auth.set_redirect_timeout_ms(2000);

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::Login);
    EXPECT_EQ(result.error.message.rfind("The Spotify login timed out", 0), 0u) << result.error.message;
    EXPECT_EQ(browser.opened().size(), 1u);
    // The port is free again, and a late redirect reaches nobody.
    EXPECT_EQ(HttpClient::get(redirect_uri + "?code=late&state=late", 2000).status, 0);
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, static_cast<quint16>(QUrl(QString::fromStdString(redirect_uri)).port())));
}

} // namespace
