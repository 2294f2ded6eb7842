#include "Handlers/CurrentSongFinder.h"

#include "Authcation/SpotifyWebApi.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Song = std::map<std::string, std::string>;
using json = nlohmann::json;

class CurrentSongFinderTest : public ::testing::Test {
protected:
    CurrentSongFinderTest()
    {
        env.set("HOME", home.path());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
    }

    CurrentSongFinder finder() { return CurrentSongFinder(std::make_shared<SpotifyWebApi>(token)); }
    bool printed(const std::string& line) const
    {
        for (const auto& l : log.stdout_lines())
            if (l == line)
                return true;
        return false;
    }
    bool printed_starting(const std::string& prefix) const
    {
        for (const auto& l : log.stdout_lines())
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    TempDir home;
    EnvGuard env;
    SpotifyStandIn spotify{"client-id", "client-secret", "http://127.0.0.1:5000/callback"};
    std::string token = spotify.issue_token();
    LogCapture log;
};

TEST(CurrentSongFinderName, CutsAtSpacedHyphenThenAtParenthesis)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Song Title - Remastered", "Song Title"},
        {"Song (feat. Guest) - Live", "Song"},
        {"Anti-Hero", "Anti-Hero"},
        {"Plain", "Plain"},
        {"Intro (Live)", "Intro"},
        {"A - B - C", "A"},
        {"(Untitled)", "(Untitled)"},
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(CurrentSongFinder::clean_song_name(name), cleaned) << name;
}

TEST_F(CurrentSongFinderTest, TrackGivesTheSongRecordWithTheAlbumsFirstArtist)
{
    spotify.play(SpotifyStandIn::compilation_track("t42", "Song (feat. Guest) - Live", 215400), 59999);

    const auto song = finder().find_current_song();

    ASSERT_TRUE(song);
    const Song expected{{"id", "t42"},
                        {"name", "Song"},
                        {"artist", "Various Artists"},
                        {"song_url", "https://open.spotify.com/track/t42"},
                        {"artist_url", "https://open.spotify.com/artist/various"}};
    EXPECT_EQ(*song, expected);
    const auto time = finder().get_time_context();
    EXPECT_EQ(time, (std::map<std::string, int>{{"elapsed_time", 59}, {"song_length", 215}}));
    EXPECT_TRUE(log.stdout_lines().empty());
}

TEST_F(CurrentSongFinderTest, NoSongForNothingPlayingEpisodesAndAdvertisements)
{
    const std::pair<const char*, std::function<void(SpotifyStandIn&)>> cases[] = {
        {"nothing playing", [](SpotifyStandIn& s) { s.set_nothing_playing(); }},
        {"episode", [](SpotifyStandIn& s) { s.play_episode(); }},
        {"advertisement", [](SpotifyStandIn& s) { s.play_advertisement(); }},
        {"no active device", [](SpotifyStandIn& s) { s.set_active_device(false); }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange(spotify);
        EXPECT_FALSE(finder().find_current_song());
        EXPECT_EQ(finder().get_time_context(), (std::map<std::string, int>{{"elapsed_time", 0}, {"song_length", 0}}));
        EXPECT_FALSE(finder().get_current_album());
        EXPECT_FALSE(finder().get_current_song_duration());
        spotify.set_active_device(true);
    }
    EXPECT_TRUE(log.stdout_lines().empty());
}

TEST_F(CurrentSongFinderTest, BrokenItemsPrintTheUnexpectedErrorLine)
{
    const std::pair<const char*, json> items[] = {
        {"item without album", SpotifyStandIn::track_without_album("t1", "Song", 1000)},
        {"album without artists", [] {
             json item = SpotifyStandIn::track("t1", "Song", 1000);
             item["album"]["artists"] = json::array();
             return item;
         }()},
        {"track with an empty item", nullptr},
        {"name that is not a text", [] {
             json item = SpotifyStandIn::track("t1", "Song", 1000);
             item["name"] = 7;
             return item;
         }()},
    };
    for (const auto& [name, item] : items) {
        SCOPED_TRACE(name);
        log.clear();
        spotify.play(item, 1000);
        EXPECT_FALSE(finder().find_current_song());
        EXPECT_TRUE(printed_starting("An unexpected error occurred: ")) << testing::PrintToString(log.stdout_lines());
    }
}

TEST_F(CurrentSongFinderTest, WebApiErrorsAndOtherFailuresPrintDifferentLines)
{
    spotify.lapse_tokens();
    EXPECT_FALSE(finder().find_current_song());
    EXPECT_TRUE(printed("Error retrieving data from Spotify API: HTTP 401 on GET /me/player/currently-playing: "
                        "The access token expired"));
    EXPECT_EQ(finder().get_time_context(), (std::map<std::string, int>{{"elapsed_time", 0}, {"song_length", 0}}));
    EXPECT_TRUE(printed_starting("Error retrieving time context: HTTP 401"));

    log.clear();
    spotify.api().script("GET", "/v1/me/player/currently-playing", StubAnswer::dropped());
    EXPECT_FALSE(finder().find_current_song());
    EXPECT_TRUE(printed_starting("An unexpected error occurred: Could not reach the Spotify Web API"));

    log.clear();
    spotify.api().script("GET", "/v1/me/player/currently-playing", StubAnswer::json("[1, 2]"));
    EXPECT_FALSE(finder().find_current_song());
    EXPECT_TRUE(printed_starting("An unexpected error occurred: "));

    log.clear();
    EXPECT_FALSE(CurrentSongFinder(nullptr).find_current_song());
    EXPECT_TRUE(printed_starting("An unexpected error occurred: "));
}

TEST_F(CurrentSongFinderTest, TimeContextDoesNotTestTheItemsType)
{
    spotify.play(json{{"id", "ep1"}, {"duration_ms", 1800500}}, 125999, true, "episode");
    EXPECT_EQ(finder().get_time_context(), (std::map<std::string, int>{{"elapsed_time", 125}, {"song_length", 1800}}));

    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 0);
    spotify.api().script("GET", "/v1/me/player/currently-playing",
                         StubAnswer::json(R"({"currently_playing_type":"track","progress_ms":null,"item":{"duration_ms":1}})"));
    EXPECT_EQ(finder().get_time_context(), (std::map<std::string, int>{{"elapsed_time", 0}, {"song_length", 0}}));
    EXPECT_TRUE(printed_starting("Error retrieving time context: "));
}

TEST_F(CurrentSongFinderTest, AlbumAndDurationQueries)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400, "Artist", "", "Blue Album", "album-9"), 1000);
    auto f = finder();
    EXPECT_EQ(f.get_current_album(), std::optional<std::string>("Blue Album"));
    EXPECT_EQ(f.get_current_albumId(), std::optional<std::string>("album-9"));
    const auto duration = f.get_current_song_duration();
    ASSERT_TRUE(duration);
    EXPECT_DOUBLE_EQ(*duration, 215.4);

    spotify.play(SpotifyStandIn::track_without_album("t2", "Song", 1000), 0);
    EXPECT_FALSE(f.get_current_album());
    EXPECT_TRUE(printed_starting("An unexpected error occurred: "));

    log.clear();
    spotify.set_account_admitted(false);
    EXPECT_FALSE(f.get_current_albumId());
    EXPECT_TRUE(printed_starting("Error retrieving data from Spotify API: HTTP 403"));
}

TEST_F(CurrentSongFinderTest, AudioFeaturesAskForTheCurrentTrack)
{
    spotify.play(SpotifyStandIn::track("t7", "Song", 1000), 0);
    auto f = finder();
    const auto features = f.get_current_track_audio_features();
    ASSERT_TRUE(features);
    EXPECT_EQ((*features)["id"], "t7");
    const auto requests = spotify.api().requests("GET", "/v1/audio-features");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].param("ids"), "t7");

    // New Spotify apps get 403 from this endpoint.
    spotify.api().script("GET", "/v1/audio-features",
                         StubAnswer::json(R"({"error":{"status":403,"message":"Forbidden"}})", 403));
    EXPECT_FALSE(f.get_current_track_audio_features());
    EXPECT_TRUE(printed("An error occurred: HTTP 403 on GET /audio-features?ids=t7: Forbidden"));
}

TEST_F(CurrentSongFinderTest, TopItemsPassTheirArgumentsAndPrintTheirOwnLines)
{
    auto f = finder();
    const auto artists = f.current_user_top_artists();
    ASSERT_TRUE(artists);
    EXPECT_EQ(artists->size(), 2u);
    auto request = spotify.api().requests("GET", "/v1/me/top/artists").at(0);
    EXPECT_EQ(request.param("limit"), "20");
    EXPECT_EQ(request.param("offset"), "0");
    EXPECT_EQ(request.param("time_range"), "medium_term");

    const auto tracks = f.current_user_top_tracks(3, 6, "long_term");
    ASSERT_TRUE(tracks);
    request = spotify.api().requests("GET", "/v1/me/top/tracks").at(0);
    EXPECT_EQ(request.param("limit"), "3");
    EXPECT_EQ(request.param("time_range"), "long_term");

    spotify.lapse_tokens();
    EXPECT_FALSE(f.current_user_top_artists());
    EXPECT_FALSE(f.current_user_top_tracks());
    EXPECT_TRUE(printed_starting("Error retrieving top artists from Spotify API: HTTP 401"));
    EXPECT_TRUE(printed_starting("Error retrieving top tracks from Spotify API: HTTP 401"));

    log.clear();
    spotify.api().script("GET", "/v1/me/top/tracks", StubAnswer::json(R"({"total": 0})"));
    EXPECT_FALSE(finder().current_user_top_tracks());
    EXPECT_TRUE(printed_starting("An unexpected error occurred: "));
}

} // namespace
