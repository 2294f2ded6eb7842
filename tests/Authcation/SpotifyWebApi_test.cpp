#include "Authcation/SpotifyWebApi.h"

#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Members are built before the constructor body runs, so the directory and the server exist when
// their path and address go into the environment. Destruction runs in reverse order: server,
// environment guard, directory.
class SpotifyWebApiTest : public ::testing::Test {
protected:
    SpotifyWebApiTest()
    {
        env.set("HOME", home.path());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
    }

    TempDir home;
    EnvGuard env;
    SpotifyStandIn spotify{"client-id", "client-secret", "http://127.0.0.1:5000/callback"};
};

TEST_F(SpotifyWebApiTest, SendsTheAccessTokenAloneAndReadsTheAnswer)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000);
    const SpotifyWebApi api(spotify.issue_token());

    const SpotifyResult result = api.current_playback();

    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_TRUE(result.body);
    EXPECT_EQ((*result.body)["item"]["id"], "t1");
    const auto requests = spotify.api().requests("GET", "/v1/me/player");
    ASSERT_EQ(requests.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the header begins with this prefix.
    EXPECT_EQ(requests[0].header("Authorization").rfind("Bearer access-", 0), 0u);
}

TEST_F(SpotifyWebApiTest, NothingPlayingIsAnEmptyAnswerNotAFailure)
{
    spotify.set_nothing_playing();
    const SpotifyResult result = SpotifyWebApi(spotify.issue_token()).currently_playing();
    EXPECT_TRUE(result.ok());
    // A successful result may have no body, so callers must test body before dereferencing it,
    // even after ok().
    EXPECT_FALSE(result.body);
}

TEST_F(SpotifyWebApiTest, WebApiRefusalsKeepTheirStatusAndSpotifysMessage)
{
    struct Case {
        const char* name;
        std::function<void(SpotifyStandIn&)> arrange;
        std::function<SpotifyResult(const SpotifyWebApi&)> call;
        long status;
        const char* message;
    };
    const Case cases[] = {
        {"lapsed token", [](SpotifyStandIn& s) { s.lapse_tokens(); },
         [](const SpotifyWebApi& a) { return a.currently_playing(); }, 401, "The access token expired"},
        {"account not admitted", [](SpotifyStandIn& s) { s.set_account_admitted(false); },
         [](const SpotifyWebApi& a) { return a.current_user(); }, 403, "developer.spotify.com/dashboard"},
        {"no active device", [](SpotifyStandIn& s) { s.set_active_device(false); },
         [](const SpotifyWebApi& a) { return a.start_playback(); }, 404, "No active device found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpotifyStandIn fresh("client-id", "client-secret", "http://127.0.0.1:5000/callback");
        env.set("SPOTIFY_API_BASE_URL", fresh.api_base_url());
        // The token is issued before arrange() runs, so lapse_tokens() acts on a token the client
        // already holds.
        const SpotifyWebApi api(fresh.issue_token());
        c.arrange(fresh);

        const SpotifyResult result = c.call(api);

        EXPECT_EQ(result.error.kind, SpotifyError::Kind::WebApi);
        EXPECT_EQ(result.error.http_status, c.status);
        // The status must appear in the text as well as in http_status: the last row needs both
        // "404" and "No active device found" in one message.
        EXPECT_NE(result.error.message.find(std::to_string(c.status)), std::string::npos) << result.error.message;
        EXPECT_NE(result.error.message.find(c.message), std::string::npos) << result.error.message;
    }
}

TEST_F(SpotifyWebApiTest, TransportAndUnreadableAnswersAreToldApartFromWebApiErrors)
{
    const SpotifyWebApi api(spotify.issue_token(), 500);
    // Scripted answers for one route are used up in order, one per request, so the three calls
    // below must keep this order.
    spotify.api().script("GET", "/v1/me/player", StubAnswer::dropped());
    spotify.api().script("GET", "/v1/me/player", StubAnswer::text("<html>gateway</html>", 200));
    spotify.api().script("GET", "/v1/me/player", StubAnswer::text("<html>Bad gateway</html>", 502));

    const SpotifyResult dropped = api.current_playback();
    const SpotifyResult unreadable = api.current_playback();
    const SpotifyResult gateway = api.current_playback();

    EXPECT_EQ(dropped.error.kind, SpotifyError::Kind::Transport);
    // No response arrived, so there is no HTTP status to report and the field stays 0.
    EXPECT_EQ(dropped.error.http_status, 0);
    // A 200 with an HTML body is a BadAnswer, while HTML under a 502 is a WebApi error: the
    // failing status decides before the body's format matters.
    EXPECT_EQ(unreadable.error.kind, SpotifyError::Kind::BadAnswer);
    EXPECT_EQ(gateway.error.kind, SpotifyError::Kind::WebApi);
    EXPECT_EQ(gateway.error.http_status, 502);
    EXPECT_NE(gateway.error.message.find("Bad gateway"), std::string::npos);

    env.set("SPOTIFY_API_BASE_URL", "http://127.0.0.1:1/v1");
    const SpotifyResult refused = SpotifyWebApi("token").current_user();
    EXPECT_EQ(refused.error.kind, SpotifyError::Kind::Transport);
}

TEST_F(SpotifyWebApiTest, PlayerCommandsCarryTheirArguments)
{
    const SpotifyWebApi api(spotify.issue_token());
    EXPECT_TRUE(api.seek_track(61000).ok());
    EXPECT_TRUE(api.volume(55).ok());
    EXPECT_TRUE(api.next_track().ok());
    EXPECT_TRUE(api.previous_track().ok());
    const SpotifyResult top = api.current_user_top_tracks(5, 10, "short_term");
    ASSERT_TRUE(top.ok());

    // Comparing the whole list also catches a command that was sent twice.
    EXPECT_EQ(spotify.seeks(), std::vector<long long>{61000});
    EXPECT_EQ(spotify.volumes(), std::vector<int>{55});
    EXPECT_EQ(spotify.api().count("POST", "/v1/me/player/next"), 1u);
    EXPECT_EQ(spotify.api().count("POST", "/v1/me/player/previous"), 1u);
    const auto requests = spotify.api().requests("GET", "/v1/me/top/tracks");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].param("limit"), "5");
    EXPECT_EQ(requests[0].param("offset"), "10");
    EXPECT_EQ(requests[0].param("time_range"), "short_term");
}

} // namespace
