#pragma once

// The Spotify login against the Spotify stand-in, with a browser that follows
// the consent page back to the application's redirect listener over real
// HTTP. The login runs on a background thread, as the platform manager runs
// it, while the test's thread serves the desktop services.

#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/HttpClient.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/SpotifyLoginBrowser.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

using Browser = SpotifyLoginBrowser;

inline int free_port() { return StackPorts::free_port(); }

inline const char* const kClientSecret = "secret-Zq9Xv2";

class SpotifyLoginTest : public ::testing::Test {
public:
    void SetUp() override { configure(free_port()); }

    void configure(int redirect_port)
    {
        redirect_uri = "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback";
        spotify = std::make_unique<SpotifyStandIn>("client-abc", kClientSecret, redirect_uri);
        env.set("HOME", home.path());
        env.set("SPOTIFY_CLIENT_ID", "client-abc");
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify->accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify->api_base_url());
        env.set("LUMETTO_SUPPORT_EMAIL", "help@lumetto.test");
        QDesktopServices::setUrlHandler("http", &browser, "open");
    }

    void TearDown() override { QDesktopServices::unsetUrlHandler("http"); }

    std::string cache_file() const { return home.file(".spotify_cache"); }

    // Runs the login on a background thread, as the platform manager does,
    // while this thread serves the desktop services.
    // A login that the test does not end gives up by itself soon after.
    SpotifyAuthResult authenticate(SpotifyPKCEAuth& auth)
    {
        if (auth.redirect_timeout_ms() == SpotifyPKCEAuth::kRedirectTimeoutMs)
            auth.set_redirect_timeout_ms(35000);
        auto login = std::async(std::launch::async, [&auth] { return auth.authenticate(); });
        const bool ended = QTest::qWaitFor(
            [&] { return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
        if (!ended)
            ADD_FAILURE() << "the login did not end";
        while (login.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(50);
        return login.get();
    }

    // Sends a request to the listener and answers its status.
    static long visit(const QUrl& target)
    {
        return HttpClient::get(target.toString(QUrl::FullyEncoded).toStdString(), 5000).status;
    }

    bool printed(const std::string& line) const
    {
        const auto lines = log.stdout_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool printed_starting(const std::string& prefix) const
    {
        for (const auto& line : log.stdout_lines())
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    TempDir home;
    EnvGuard env;
    std::string redirect_uri;
    std::unique_ptr<SpotifyStandIn> spotify;
    Browser browser;
    LogCapture log;
};
