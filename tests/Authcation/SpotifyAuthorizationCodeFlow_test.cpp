#include "Authcation/SpotifyLoginRig.h"

namespace {

using json = nlohmann::json;

TEST_F(SpotifyLoginTest, TokenAnswersWithoutATokenAndUnreachableServices)
{
    struct Case {
        const char* name;
        StubAnswer token_answer;
        SpotifyError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"no access token", StubAnswer::json(R"({"token_type":"Bearer"})"), SpotifyError::Kind::Login,
         "Spotify authentication failed. No token returned."},
        {"not JSON", StubAnswer::text("<html>ok</html>"), SpotifyError::Kind::Login,
         "Spotify authentication failed. No token returned."},
        {"dropped", StubAnswer::dropped(), SpotifyError::Kind::Transport,
         "Could not reach the Spotify Accounts service: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spotify->accounts().script("POST", "/api/token", c.token_answer);
        SpotifyPKCEAuth auth;
        const SpotifyAuthResult result = authenticate(auth);
        EXPECT_FALSE(result.client);
        EXPECT_EQ(result.error.kind, c.kind);
        EXPECT_EQ(result.error.message.rfind(c.message, 0), 0u) << result.error.message;
        EXPECT_FALSE(file_exists(cache_file()));
    }
}

// The code exchange carries the client secret: over https, or plain http to
// this machine only. The IPv4-mapped form of 127.0.0.1 reaches the stand-in
// all the same, but the client does not count it as this machine.
TEST_F(SpotifyLoginTest, TheClientSecretIsNeverSentOverPlainHttpToAnotherMachine)
{
    const std::string base = spotify->accounts_base_url();
    env.set("SPOTIFY_ACCOUNTS_BASE_URL", "http://[::ffff:127.0.0.1]:" + base.substr(base.rfind(':') + 1));
    SpotifyPKCEAuth auth;
    const SpotifyAuthResult result = authenticate(auth);
    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.kind, SpotifyError::Kind::Transport);
    EXPECT_EQ(result.error.message,
              std::string("Could not reach the Spotify Accounts service: ") + HttpClient::kCredentialsRefused);
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(spotify->accounts().count("POST", "/api/token"), 0u);
}

TEST_F(SpotifyLoginTest, MissingSettingFailsBeforeTheBrowserOpens)
{
    env.unset("SPOTIFY_CLIENT_ID");
    SpotifyPKCEAuth auth;
    const SpotifyAuthResult result = authenticate(auth);
    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.message, "Spotify is not configured: SPOTIFY_CLIENT_ID is not set.");
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(SpotifyLoginTest, CachedTokenWrittenAfterConstructionIsUsedWithoutTheBrowser)
{
    SpotifyPKCEAuth auth;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    home.write(".spotify_cache",
               json{{"access_token", spotify->issue_token()}, {"expires_at", now + 3600}}.dump());
    EXPECT_TRUE(authenticate(auth).ok());
    EXPECT_TRUE(browser.opened().empty());

    SpotifyPKCEAuth later;
    home.write(".spotify_cache", json{{"access_token", spotify->issue_token()}, {"expires_at", now - 10}}.dump());
    EXPECT_TRUE(authenticate(later).ok());
    EXPECT_EQ(browser.opened().size(), 1u);
}

} // namespace
