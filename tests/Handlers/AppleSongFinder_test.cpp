#include "Handlers/AppleSongFinder.h"

#include "Core/HttpClient.h"
#include "support/AppleTestDatabase.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

const char* const kNowPlaying = "users/u1/player/apple/nowPlaying";

class AppleSongFinderTest : public ::testing::Test {
protected:
    AppleSongFinderTest() { env.unset("APPLE_MUSIC_WEB_HOST"); }

    EnvGuard env;
    AppleTestDatabase db;
    LogCapture log;
    AppleCurrentSongFinder finder{"u1"};
};

json playing(const std::string& id, const std::string& name = "Song", const std::string& artist = "Artist")
{
    return {{"track", {{"id", id}, {"name", name}, {"artist", artist}, {"durationMs", 200000}}},
            {"sinceFirstSeenMs", 12000},
            {"storefrontId", "GB"}};
}

using TimeContext = std::map<std::string, int>;
TimeContext context(int elapsed, int length) { return {{"elapsed_time", elapsed}, {"song_length", length}}; }

TEST_F(AppleSongFinderTest, NoRecordGivesNothingAndZerosSilently)
{
    EXPECT_EQ(finder.find_current_song(), std::nullopt);
    EXPECT_EQ(finder.get_time_context(), context(0, 0));
    EXPECT_TRUE(log.stdout_lines().empty());
    EXPECT_EQ(db.server().count("GET", "/users/u1/player/apple/nowPlaying.json"), 2u);
}

TEST_F(AppleSongFinderTest, TrackWithoutIdIsNoSong)
{
    for (const json& record : {json{{"track", json::object()}, {"sinceFirstSeenMs", 5000}},
                               json{{"track", {{"id", ""}, {"name", "X"}}}, {"durationMs", 9000}},
                               json{{"sinceFirstSeenMs", 5000}, {"durationMs", 9000}}}) {
        db.page_writes(kNowPlaying, record);
        EXPECT_EQ(finder.find_current_song(), std::nullopt) << record;
        EXPECT_EQ(finder.get_time_context(), context(0, 0)) << record;
    }
    EXPECT_TRUE(log.stdout_lines().empty());
}

TEST_F(AppleSongFinderTest, SongRecordFromThePlayerPage)
{
    db.page_writes(kNowPlaying, playing("12345", "Song - Single Version", "The Band"));
    const auto song = finder.find_current_song();
    ASSERT_TRUE(song);
    const std::map<std::string, std::string> expected{{"id", "12345"},
                                                      {"name", "Song"},
                                                      {"artist", "The Band"},
                                                      {"song_url", "https://music.apple.com/gb/song/12345"},
                                                      {"artist_url", ""}};
    EXPECT_EQ(*song, expected);
}

TEST_F(AppleSongFinderTest, StorefrontDefaultsToUsAndLinkUsesTheWebHostSetting)
{
    json record = playing("12345");
    record.erase("storefrontId");
    db.page_writes(kNowPlaying, record);
    EXPECT_EQ(finder.find_current_song()->at("song_url"), "https://music.apple.com/us/song/12345");

    record["storefrontId"] = "";
    db.page_writes(kNowPlaying, record);
    env.set("APPLE_MUSIC_WEB_HOST", "music.example.test");
    EXPECT_EQ(finder.find_current_song()->at("song_url"), "https://music.example.test/us/song/12345");
}

TEST_F(AppleSongFinderTest, TrackIdWrittenAsANumberIsItsDecimalText)
{
    const std::pair<json, std::string> cases[] = {
        {1440857781, "1440857781"},
        {12345.0, "12345"},
        {json(18446744073709551615ull), "18446744073709551615"},
        {-7, "-7"},
    };
    for (const auto& [id, text] : cases) {
        json record = playing("x");
        record["track"]["id"] = id;
        db.page_writes(kNowPlaying, record);
        const auto song = finder.find_current_song();
        ASSERT_TRUE(song) << id;
        EXPECT_EQ(song->at("id"), text);
        EXPECT_EQ(song->at("song_url"), "https://music.apple.com/gb/song/" + HttpClient::url_encode(text));
        EXPECT_EQ(finder.get_time_context(), context(12, 200)) << id;
    }
    EXPECT_TRUE(log.stdout_lines().empty());
}

TEST_F(AppleSongFinderTest, TrackIdIsEncodedInTheSongLink)
{
    json record = playing("a b/c");
    record.erase("storefrontId");
    db.page_writes(kNowPlaying, record);
    const auto song = finder.find_current_song();
    ASSERT_TRUE(song);
    EXPECT_EQ(song->at("id"), "a b/c");
    EXPECT_EQ(song->at("song_url"), "https://music.apple.com/us/song/a%20b%2Fc");

    record = playing("1?x=2#top");
    record["storefrontId"] = "../GB";
    db.page_writes(kNowPlaying, record);
    EXPECT_EQ(finder.find_current_song()->at("song_url"), "https://music.apple.com/..%2Fgb/song/1%3Fx%3D2%23top");
}

TEST_F(AppleSongFinderTest, MissingNameAndArtistAreEmpty)
{
    db.page_writes(kNowPlaying, {{"track", {{"id", "7"}}}});
    const auto song = finder.find_current_song();
    ASSERT_TRUE(song);
    EXPECT_EQ(song->at("name"), "");
    EXPECT_EQ(song->at("artist"), "");
    EXPECT_EQ(song->count("album"), 0u);
}

TEST(AppleSongFinderNames, CutBeforeDashThenParenthesis)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Song - Single Version", "Song"},
        {"Song (Live) - Remastered", "Song"},
        {"Song - Mix (2019)", "Song"},
        {"Title (feat. Someone)", "Title"},
        {"Hyphen-ated", "Hyphen-ated"},
        {"Plain", "Plain"},
        {"", ""},
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(AppleCurrentSongFinder::clean_song_name(name), cleaned) << name;
}

TEST_F(AppleSongFinderTest, TimeContextReadsWholeNumbers)
{
    struct Case {
        json since;
        json duration;
        json track_duration;
        TimeContext expected;
    };
    const Case cases[] = {
        {59999, nullptr, 200000, context(59, 200)},      // track length when the record has none
        {-2500, 180000, 200000, context(0, 180)},        // negative elapsed, own length wins
        {59999.9, 0, 200000.7, context(59, 200)},        // fractions dropped, 0 falls back
        {"61000", "240000", nullptr, context(61, 240)},  // digit strings
        {nullptr, nullptr, nullptr, context(0, 0)},      // absent numbers count as 0
        {1500, -1000, 0, context(1, 0)},
    };
    for (const Case& c : cases) {
        json record = {{"track", {{"id", "1"}}}};
        if (!c.since.is_null())
            record["sinceFirstSeenMs"] = c.since;
        if (!c.duration.is_null())
            record["durationMs"] = c.duration;
        if (!c.track_duration.is_null())
            record["track"]["durationMs"] = c.track_duration;
        db.page_writes(kNowPlaying, record);
        EXPECT_EQ(finder.get_time_context(), c.expected) << record;
    }
    EXPECT_TRUE(log.stdout_lines().empty());
}

TEST_F(AppleSongFinderTest, WronglyTypedValuesFailWithTheirLine)
{
    struct Case {
        json record;
        bool context_fails;
        bool song_fails;
    };
    const Case cases[] = {
        {{{"track", {{"id", "1"}}}, {"sinceFirstSeenMs", "soon"}}, true, false},
        {{{"track", {{"id", "1"}}}, {"sinceFirstSeenMs", "12.5"}}, true, false},
        {{{"track", {{"id", "1"}}}, {"durationMs", true}}, true, false},
        {{{"track", {{"id", "1"}, {"durationMs", {{"ms", 3}}}}}}, true, false},
        {{{"track", "not a map"}}, true, true},
        {{{"track", {{"id", true}}}}, true, true},
        {{{"track", {{"id", 12.5}}}}, true, true},
        {{{"track", {{"id", {{"catalog", "1"}}}}}}, true, true},
        {{{"track", {{"id", "1"}, {"name", 5}}}}, false, true},
        {{{"track", {{"id", "1"}}}, {"storefrontId", 44}}, false, true},
    };
    for (const Case& c : cases) {
        db.page_writes(kNowPlaying, c.record);
        log.clear();
        EXPECT_EQ(finder.get_time_context(), context(0, 0)) << c.record;
        const auto lines = log.stdout_lines();
        ASSERT_EQ(lines.size(), c.context_fails ? 1u : 0u) << c.record;
        if (c.context_fails) {
            EXPECT_EQ(lines[0].rfind("[AppleCurrentSongFinder.get_time_context] ", 0), 0u) << lines[0];
        }

        log.clear();
        const auto song = finder.find_current_song();
        EXPECT_EQ(!song, c.song_fails) << c.record;
        if (c.song_fails) {
            ASSERT_EQ(log.stdout_lines().size(), 1u);
            EXPECT_EQ(log.stdout_lines()[0].rfind("[AppleCurrentSongFinder.find_current_song] ", 0), 0u);
        }
    }
}

TEST_F(AppleSongFinderTest, FailedReadPrintsAndTheNextCallReadsAfresh)
{
    db.page_writes(kNowPlaying, playing("12345"));
    db.server().script("GET", "/users/u1/player/apple/nowPlaying\\.json",
                       StubAnswer::json(R"({"error":"Permission denied"})", 401));
    db.server().script("GET", "/users/u1/player/apple/nowPlaying\\.json", StubAnswer::text("not json"));

    EXPECT_EQ(finder.find_current_song(), std::nullopt);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleCurrentSongFinder.find_current_song] Permission denied"));
    EXPECT_EQ(finder.get_time_context(), context(0, 0));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[AppleCurrentSongFinder.get_time_context] "));

    EXPECT_EQ(finder.find_current_song()->at("id"), "12345");
    EXPECT_EQ(finder.get_time_context(), context(12, 200));
}

TEST_F(AppleSongFinderTest, NoDatabaseClientIsAFailureNotACrash)
{
    firebase_config::replace_instances_for_testing(nullptr, nullptr);
    EXPECT_EQ(finder.find_current_song(), std::nullopt);
    EXPECT_EQ(finder.get_time_context(), context(0, 0));
    EXPECT_EQ(log.stdout_lines().size(), 2u);
}

} // namespace
