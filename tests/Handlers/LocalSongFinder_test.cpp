#include "Handlers/LocalSongFinder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Chunks = std::vector<std::string>;

std::string numbered_lines(int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// How many lines each chunk holds.
std::vector<int> chunk_sizes(const Chunks& chunks)
{
    std::vector<int> sizes;
    for (const std::string& chunk : chunks)
        sizes.push_back(1 + static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n')));
    return sizes;
}

struct Player {
    std::shared_ptr<LocalPlayerSnapshot> snapshot = std::make_shared<LocalPlayerSnapshot>();
    LocalSongFinder finder{snapshot};

    void at(PlaylistEntry entry, long long position_ms = 0, long long duration_ms = 0)
    {
        snapshot->set({0, std::move(entry), position_ms, duration_ms});
    }
};

const PlaylistEntry kSong{{"file_path", "/library/songs/song.mp3"},
                          {"song_name", "Song"},
                          {"artist_name", "Artist"},
                          {"lyrics", "First line\nSecond line"}};

TEST(LocalSongFinderChunking, TargetCountRoundsHalvesToEvenWithinFiveToTwelve)
{
    const std::pair<int, int> cases[] = {{1, 5},   {100, 5},  {164, 5},  {0, 6},    {165, 6},  {180, 6},
                                         {194, 6}, {195, 6},  {196, 7},  {200, 7},  {225, 8},  {240, 8},
                                         {255, 8}, {285, 10}, {315, 10}, {344, 11}, {345, 12}, {3600, 12}};
    for (const auto& [length, target] : cases)
        EXPECT_EQ(LocalSongFinder::target_chunk_count(length), target) << "length " << length;
}

TEST(LocalSongFinderChunking, WholeRuleExamples)
{
    struct Case {
        int lines;
        int length;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {24, 240, {3, 3, 3, 3, 3, 3, 3, 3}},
        {10, 0, {3, 3, 3, 1}},
        {60, 200, {9, 9, 9, 9, 9, 9, 6}},
        {2, 240, {2}},
    };
    for (const Case& c : cases) {
        const Chunks chunks = LocalSongFinder::chunk_lyrics(numbered_lines(c.lines), c.length, true, std::nullopt);
        EXPECT_EQ(chunk_sizes(chunks), c.sizes) << c.lines << " lines at " << c.length << " s";
    }
    const Chunks ten = LocalSongFinder::chunk_lyrics(numbered_lines(10), 0, true, std::nullopt);
    ASSERT_EQ(ten.size(), 4u);
    EXPECT_EQ(ten[0], "line 1\nline 2\nline 3");
    EXPECT_EQ(ten[3], "line 10");
}

TEST(LocalSongFinderChunking, EdgeCases)
{
    struct Case {
        const char* name;
        std::string lyrics;
        bool preserve_newlines;
        std::optional<int> max_chars;
        Chunks expected;
    };
    const Case cases[] = {
        {"sentences of a single line", "One. Two! Three? Four", true, std::nullopt, {"One.\nTwo!\nThree?", "Four"}},
        {"a single line without a sentence end", "just one long line, no end", true, std::nullopt,
         {"just one long line, no end"}},
        {"a mark without space after it does not cut", "Mr.Smith went.Home", true, std::nullopt,
         {"Mr.Smith went.Home"}},
        {"blank lines between verses do not count", "a\n\n\nb\n   \nc\nd\n\n", true, std::nullopt, {"a\nb\nc", "d"}},
        {"joined with spaces", "a\nb\nc\nd", false, std::nullopt, {"a b c", "d"}},
        {"every kind of line break", "a\rb\r\nc\vd\fe\x1c" "f\x1dg\x1eh\xc2\x85i\xe2\x80\xa8j\xe2\x80\xa9k", true,
         std::nullopt, {"a\nb\nc", "d\ne\nf", "g\nh\ni", "j\nk"}},
        {"surrounding white space of each line, outside ASCII too", "  a \t\n\xc2\xa0" "b\xe3\x80\x80\nc", true,
         std::nullopt, {"a\nb\nc"}},
        {"max_chars cuts 25 characters to 7 and three dots", "aaaa bbbb cccc dddd eeeee", true, 10, {"aaaa bb..."}},
        {"trailing space is removed before the dots", "abcd    efgh ijkl mnop qrs", true, 10, {"abcd..."}},
        {"max_chars counts characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true, 5,
         {"\xc3\xa9\xc3\xa9..."}},
        {"max_chars 0 is no limit", "a long line that stays whole", true, 0, {"a long line that stays whole"}},
        {"a chunk within the limit stays", "short", true, 10, {"short"}},
        {"a limit below three is a plain cut", "abcdef", true, 2, {"ab"}},
        {"only white space", " \n\t\n ", true, std::nullopt, {}},
        {"the sentinel", "No lyrics available.", true, std::nullopt, {}},
        {"nothing", "", true, std::nullopt, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalSongFinder::chunk_lyrics(c.lyrics, 180, c.preserve_newlines, c.max_chars), c.expected)
            << c.name;
}

TEST(LocalSongFinderChunking, SentenceSplitGivesTheSameChunksAtAnyLength)
{
    for (int length : {0, 30, 195, 400})
        EXPECT_EQ(LocalSongFinder::chunk_lyrics("One. Two! Three? Four", length, true, std::nullopt),
                  (Chunks{"One.\nTwo!\nThree?", "Four"}));
}

TEST(LocalSongFinder, NoCurrentEntryGivesNothing)
{
    Player player;
    EXPECT_FALSE(player.finder.find_current_song());
    EXPECT_EQ(player.finder.get_lyrics(), "No lyrics available.");
    EXPECT_TRUE(player.finder.get_lyrics_chunks().empty());
    EXPECT_EQ(player.finder.get_time_context(), (TimeContext{{"elapsed_time", 0}, {"song_length", 0}}));

    LocalSongFinder without_player(nullptr);
    EXPECT_FALSE(without_player.find_current_song());
    EXPECT_EQ(without_player.get_lyrics(), "No lyrics available.");
}

TEST(LocalSongFinder, SongRecordComesFromTheCurrentEntry)
{
    Player player;
    player.at(kSong);
    EXPECT_EQ(player.finder.find_current_song(), (SongRecord{{"id", "/library/songs/song.mp3"},
                                                             {"name", "Song"},
                                                             {"artist", "Artist"},
                                                             {"song_url", "/library/songs/song.mp3"},
                                                             {"artist_url", "/library/songs/song.mp3"}}));

    PlaylistEntry nameless = kSong;
    nameless.erase("song_name");
    player.at(nameless);
    ASSERT_TRUE(player.finder.find_current_song());
    EXPECT_EQ(player.finder.find_current_song()->count("name"), 0u);

    for (const char* needed : {"file_path", "artist_name"}) {
        PlaylistEntry lacking = kSong;
        lacking.erase(needed);
        player.at(lacking);
        EXPECT_FALSE(player.finder.find_current_song()) << needed;
    }
}

TEST(LocalSongFinder, TimeContextInWholeSecondsAndRememberedForChunks)
{
    Player player;
    PlaylistEntry song = kSong;
    song["lyrics"] = numbered_lines(24);
    player.at(song, 61999, 240999);
    EXPECT_EQ(player.finder.get_time_context(), (TimeContext{{"elapsed_time", 61}, {"song_length", 240}}));
    EXPECT_EQ(chunk_sizes(player.finder.get_lyrics_chunks()), (std::vector<int>{3, 3, 3, 3, 3, 3, 3, 3}));

    // Before the player knows the length, 180 seconds stand in for it.
    player.at(song, 0, 0);
    player.finder.get_time_context();
    EXPECT_EQ(player.finder.get_lyrics_chunks().size(), 6u); // T = 6, S = 4

    player.at(song, 0, 345000);
    player.finder.get_time_context();
    EXPECT_EQ(player.finder.get_lyrics_chunks().size(), 8u); // T = 12, S = 3 (the minimum)
    EXPECT_EQ(player.finder.get_lyrics_chunks(false, 12)[0], "line 1 li...");
}

TEST(LocalSongFinder, LyricsFallBackToTheCapitalKeyAndTheSentinel)
{
    struct Case {
        PlaylistEntry entry;
        std::string lyrics;
    };
    const Case cases[] = {
        {{{"file_path", "/a"}, {"artist_name", "A"}, {"lyrics", "  la la\n"}}, "la la"},
        {{{"file_path", "/a"}, {"artist_name", "A"}, {"lyrics", ""}, {"Lyrics", " from the capital key "}},
         "from the capital key"},
        {{{"file_path", "/a"}, {"artist_name", "A"}, {"Lyrics", "only the capital key"}}, "only the capital key"},
        {{{"file_path", "/a"}, {"artist_name", "A"}, {"lyrics", "own"}, {"Lyrics", "not used"}}, "own"},
        {{{"file_path", "/a"}, {"artist_name", "A"}, {"lyrics", " \n\t "}}, "No lyrics available."},
        {{{"file_path", "/a"}, {"artist_name", "A"}}, "No lyrics available."},
    };
    Player player;
    for (const Case& c : cases) {
        player.at(c.entry);
        EXPECT_EQ(player.finder.get_lyrics(), c.lyrics);
    }
    player.at({{"file_path", "/a"}, {"artist_name", "A"}, {"lyrics", " \n "}});
    EXPECT_TRUE(player.finder.get_lyrics_chunks().empty());
}

TEST(LocalSongFinder, GoesOnAnsweringAfterItsPlayerIsGone)
{
    auto snapshot = std::make_shared<LocalPlayerSnapshot>();
    snapshot->set({0, kSong, 5000, 10000});
    LocalSongFinder finder(snapshot);
    snapshot.reset();
    ASSERT_TRUE(finder.find_current_song());
    EXPECT_EQ(finder.get_time_context().at("elapsed_time"), 5);
}

} // namespace
