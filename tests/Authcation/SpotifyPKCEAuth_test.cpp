#include "Authcation/SpotifyLoginRig.h"

#include "support/InterruptedWrite.h"

#include <QUrlQuery>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

namespace {

using json = nlohmann::json;

TEST_F(SpotifyLoginTest, ConstructionDeletesTheTokenCache)
{
    home.write(".spotify_cache", R"({"access_token":"old"})");
    SpotifyPKCEAuth first;
    EXPECT_FALSE(file_exists(cache_file()));
    EXPECT_TRUE(printed("Spotify cache cleared."));

    SpotifyPKCEAuth second;
    EXPECT_TRUE(printed("No Spotify cache found."));

    home.write(".spotify_cache/inside", "x");
    SpotifyPKCEAuth third;
    EXPECT_TRUE(printed_starting("Error clearing Spotify cache: "));
    EXPECT_EQ(third.cache_file(), cache_file());
    EXPECT_EQ(third.scopes(), "user-read-currently-playing user-read-playback-state user-modify-playback-state "
                              "streaming user-read-email");
}

// Writes of the token cache that a kill -9 cut short leave copies of the
// token beside it; clearing the cache takes them too, and leaves the rest of
// the home folder alone.
TEST_F(SpotifyLoginTest, ClearingTheCacheRemovesTheCopiesThatInterruptedWritesLeft)
{
    const std::string token = R"({"access_token":"access-)" + std::string(8000, 'k') + R"("})";
    for (const rlim_t allowed : {rlim_t(0), rlim_t(100), rlim_t(4000)})
        ASSERT_TRUE(interrupt_private_write(cache_file(), token, allowed));
    home.write(".spotify_cache_notes", "mine");
    const auto copies = [this] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".spotify_cache", 0) == 0 && name != ".spotify_cache_notes")
                found.push_back(name);
        }
        return found;
    };
    ASSERT_EQ(copies().size(), 3u);

    SpotifyPKCEAuth auth;

    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_EQ(read_file(home.file(".spotify_cache_notes")), "mine");
}

TEST_F(SpotifyLoginTest, LoginRunsTheAuthorizationCodeGrantThroughTheBrowser)
{
    browser.set_stray_request_first(true);
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_EQ(browser.opened().size(), 1u);
    const QUrl opened = browser.opened()[0];
    EXPECT_EQ(opened.path(), "/authorize");
    const QUrlQuery query(opened);
    EXPECT_EQ(query.queryItemValue("client_id"), "client-abc");
    EXPECT_EQ(query.queryItemValue("response_type"), "code");
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(), redirect_uri);
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded).toStdString(), auth.scopes());
    EXPECT_EQ(query.queryItemValue("show_dialog"), "true");
    EXPECT_GE(query.queryItemValue("state").size(), 32);

    EXPECT_EQ(browser.last_page().status, 200);
    EXPECT_NE(browser.last_page().body.find("You can close this window"), std::string::npos);

    ASSERT_TRUE(file_exists(cache_file()));
    struct stat info {};
    ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const json cached = json::parse(read_file(cache_file()));
    const std::string access_token = cached.at("access_token");
    EXPECT_EQ(access_token.rfind("access-", 0), 0u);
    // Only what a later look-up needs; the refresh token never reaches the disk.
    std::vector<std::string> kept;
    for (const auto& [key, value] : cached.items())
        kept.push_back(key);
    EXPECT_EQ(kept, (std::vector<std::string>{"access_token", "expires_at", "scope"}));
    EXPECT_EQ(read_file(cache_file()).find("refresh"), std::string::npos);
    EXPECT_NEAR(cached.at("expires_at").get<double>(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600,
                60);

    ASSERT_TRUE(auth.profile());
    EXPECT_EQ((*auth.profile())["display_name"], "Test Listener");
    EXPECT_TRUE(printed("Spotify authenticated successfully."));

    // The client carries the token it was given.
    spotify->play(SpotifyStandIn::track("t1", "Song", 1000), 0);
    EXPECT_TRUE(result.client->current_playback().ok());

    // An authorised object answers from what it holds.
    spotify->accounts().clear_requests();
    spotify->api().clear_requests();
    const SpotifyAuthResult again = auth.authenticate();
    EXPECT_EQ(again.client, result.client);
    EXPECT_TRUE(spotify->accounts().requests().empty());
    EXPECT_TRUE(spotify->api().requests().empty());

    for (const std::string& secret : {std::string(kClientSecret), access_token})
        EXPECT_FALSE(log.contains(secret)) << "leaked: " << secret;
    EXPECT_FALSE(log.contains("code-"));
}

TEST_F(SpotifyLoginTest, EveryConnectShowsTheConsentPage)
{
    SpotifyPKCEAuth first;
    ASSERT_TRUE(authenticate(first).ok());
    SpotifyPKCEAuth second;
    ASSERT_TRUE(authenticate(second).ok());
    EXPECT_EQ(spotify->consent_pages_shown(), 2);
    EXPECT_EQ(browser.opened().size(), 2u);
}

TEST_F(SpotifyLoginTest, RefusalsGiveTheDeniedMessage)
{
    const std::string denied = "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user "
                               "limit.\nPlease contact help@lumetto.test to request access.";
    struct Case {
        const char* name;
        std::function<void(SpotifyLoginTest&)> arrange;
    };
    const Case cases[] = {
        {"the user refuses", [](SpotifyLoginTest& t) { t.spotify->set_user_approves(false); }},
        {"the code exchange is refused", [](SpotifyLoginTest& t) { t.env.set("SPOTIFY_CLIENT_SECRET", "wrong"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spotify->set_user_approves(true);
        browser.set_mode(Browser::Mode::Follow);
        env.set("SPOTIFY_CLIENT_SECRET", kClientSecret);
        c.arrange(*this);
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_FALSE(result.client);
        EXPECT_EQ(result.error.kind, SpotifyError::Kind::Authorization);
        EXPECT_EQ(result.error.message, denied);
        EXPECT_FALSE(file_exists(cache_file()));
        EXPECT_FALSE(auth.client());
        EXPECT_EQ(browser.last_page().status, 200);
        EXPECT_NE(browser.last_page().body.find("did not complete"), std::string::npos);
        EXPECT_NE(browser.last_page().body.find("You can close this window"), std::string::npos);
    }
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 1u);
}

TEST_F(SpotifyLoginTest, ProfileRefusalForAnAccountNotAdmittedKeepsItsStatus)
{
    spotify->set_account_admitted(false);
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::WebApi);
    EXPECT_EQ(result.error.http_status, 403);
    EXPECT_NE(result.error.message.find("developer.spotify.com/dashboard"), std::string::npos);
    EXPECT_FALSE(auth.client());
    EXPECT_FALSE(printed("Spotify authenticated successfully."));
}

TEST_F(SpotifyLoginTest, PlayerCommandsPrintWhatHappened)
{
    SpotifyPKCEAuth auth;
    ASSERT_TRUE(authenticate(auth).ok());
    spotify->play(SpotifyStandIn::track("t1", "Song", 215400), 1000, false);

    auth.set_volume(55);
    auth.seek_track(61000);
    auth.play_track();
    auth.pause_track();
    auth.skip_next();
    auth.skip_previous();
    const auto playback = auth.current_playback();

    for (const char* line : {"Volume set to 55%.", "Seeked to 61000 ms", "Playback started.", "Playback paused.",
                             "Skipped to next track.", "Skipped to previous track."})
        EXPECT_TRUE(printed(line)) << line;
    EXPECT_EQ(spotify->volumes(), std::vector<int>{55});
    EXPECT_EQ(spotify->seeks(), std::vector<long long>{61000});
    ASSERT_TRUE(playback);
    EXPECT_EQ((*playback)["item"]["id"], "t1");

    spotify->set_active_device(false);
    auth.play_track();
    auth.skip_next();
    EXPECT_FALSE(auth.current_playback());
    EXPECT_TRUE(printed_starting("Error starting playback: HTTP 404"));
    EXPECT_TRUE(printed_starting("Error skipping to next track: HTTP 404"));
    const auto lines = log.stdout_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Playback started."), 1);

    spotify->api().stop();
    EXPECT_FALSE(auth.current_playback());
    EXPECT_TRUE(printed_starting("Error getting current playback: Could not reach the Spotify Web API"));
}

} // namespace
