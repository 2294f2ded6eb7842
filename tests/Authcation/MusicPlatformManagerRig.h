#pragma once

// A platform manager for the user "u1" against the Spotify stand-in and the
// Apple Music test database, with the boxes recorded, the opened addresses
// caught and a browser that follows the Spotify consent page back to the
// application. `events` lists what the manager announced, in order.

#include "Authcation/MusicPlatformManager.h"

#include "Authcation/AddMusicScreen.h"
#include "Authcation/AppleAuth.h"
#include "Authcation/LocalMusicDialog.h"
#include "Authcation/LocalPlaylist.h"
#include "Authcation/PlaylistScreen.h"
#include "Authcation/ReorderableTable.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/DialogRecorder.h"
#include "Core/HttpClient.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "SpotifyStandIn.h"
#include "StackPorts.h"
#include "UI/LocalMusicControl.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/InterruptedWrite.h"
#include "support/LogCapture.h"
#include "support/ModalLoopGuard.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"
#include "support/TempDir.h"
#include "support/BackgroundBrowser.h"
#include "support/UrlRecorder.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <fstream>
#include <mutex>
#include <thread>

using nlohmann::json;

using Browser = BackgroundBrowser;

inline constexpr int kWaitMs = 20000;
inline const char* const kClientSecret = "secret-Kq2Wn8";
inline const char* const kSupport = "help@lumetto.test";

inline int free_port() { return StackPorts::free_port(); }

struct ButtonState {
    QString text;
    bool enabled;
    bool shown;
};

inline void expect_button(QPushButton* button, const ButtonState& state, const std::string& what)
{
    EXPECT_EQ(button->text(), state.text) << what;
    EXPECT_EQ(button->isEnabled(), state.enabled) << what;
    EXPECT_EQ(!button->isHidden(), state.shown) << what;
}

class MusicPlatformManagerTest : public ::testing::Test {
protected:
    MusicPlatformManagerTest()
        : redirect_uri("http://127.0.0.1:" + std::to_string(free_port()) + "/callback"),
          spotify("client-abc", kClientSecret, redirect_uri)
    {
        env.set("HOME", home.path());
        env.set("LUMETTO_LIBRARY_DIR", library.path());
        env.set("LUMETTO_SUPPORT_EMAIL", kSupport);
        env.set("SPOTIFY_CLIENT_ID", "client-abc");
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        env.set("SPOTIFY_REDIRECT_URL", redirect_uri);
        env.set("SPOTIFY_ACCOUNTS_BASE_URL", spotify.accounts_base_url());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        env.set("LUMETTO_PRODUCT_SITE_URL", "https://site.example");
        env.set("APPLE_TEAM_ID", "TEAM123456");
        env.set("APPLE_KEY_ID", "KEY7654321");
        env.set("APPLE_PRIVATE_KEY_PATH", home.write("AuthKey.p8", Jwt::generate_ec_p256().private_pem));
        AppleAuth::set_overrides_for_testing(home.file("dev_token_cache.json"),
                                             std::make_shared<ManualTimeSource>(1'700'000'000.0));
        spotify.set_profile({{"display_name", "Dana"}, {"id", "dana"}});
        db.page_writes("users/u1", {{"email", "dana@example.com"}, {"info", {{"termsAccepted", true}}}});
    }
    ~MusicPlatformManagerTest() override { AppleAuth::set_overrides_for_testing({}, nullptr); }

    // A manager with a test slot on `platform_changed` standing in for the main window.
    std::unique_ptr<MusicPlatformManager> make_manager(std::shared_ptr<SpotifyWebApi> client = nullptr,
                                                       const QString& name = {},
                                                       std::optional<QString> platform = std::nullopt)
    {
        auto manager = std::make_unique<MusicPlatformManager>("u1", std::move(client), name, platform);
        QObject::connect(manager.get(), &MusicPlatformManager::platform_changed,
                         [this](const QString& changed) { events.push_back("platform " + changed); });
        QObject::connect(manager.get(), &MusicPlatformManager::spotify_disconnected,
                         [this] { events.push_back("spotify_disconnected"); });
        return manager;
    }

    json stored(const std::string& path) { return db.value_at("users/u1/" + path); }
    std::string cache_file() const { return home.file(".spotify_cache"); }

    bool wait_for_event(const QString& event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, kWaitMs);
    }
    bool wait_for_box(const QString& title)
    {
        return QTest::qWaitFor([&] { return boxes.titles().contains(title); }, kWaitMs);
    }

    EnvGuard env;
    TempDir home;
    TempDir library;
    std::string redirect_uri;
    SpotifyStandIn spotify;
    AppleTestDatabase db;
    DialogRecorder boxes;
    UrlRecorder urls;
    Browser browser;
    LogCapture log;
    QStringList events;
};
