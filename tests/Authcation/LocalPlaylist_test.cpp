#include "Authcation/LocalPlaylist.h"

#include "UI/LocalMusicControl.h"
#include "support/TempDir.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

constexpr int kWaitMs = 15000;

PlaylistEntry song(const std::string& path, const std::string& name)
{
    return {{"file_path", path}, {"song_name", name}, {"artist_name", "Band"}, {"lyrics", ""}};
}

// Position i of the media holds entry i of the list.
void expect_aligned(const LocalPlaylist& playlist)
{
    ASSERT_EQ(playlist.mediaCount(), static_cast<int>(playlist.data().size()));
    for (int i = 0; i < playlist.mediaCount(); ++i)
        EXPECT_EQ(playlist.media(i).request().url(), LocalPlaylist::media_url(playlist.data()[static_cast<size_t>(i)]))
            << "position " << i;
}

class LocalPlaylistTest : public ::testing::Test {
protected:
    LocalPlaylistTest()
    {
        for (const char* name : {"a", "b", "c"})
            songs.push_back(song(write_tone_wav(dir.file(std::string(name) + ".wav"), 3000), name));
        playlist.set_data(songs);
        playlist.setCurrentIndex(0);
    }

    // Plays `row` until the position is under way; the position reached.
    qint64 play_until_under_way(LocalMusicControl& control, int row)
    {
        control.play_row(row);
        EXPECT_TRUE(QTest::qWaitFor([&] { return control.player()->position() > 400; }, kWaitMs));
        return control.player()->position();
    }

    TempDir dir;
    PlaylistData songs;
    LocalPlaylist playlist;
};

TEST_F(LocalPlaylistTest, StartsInLoopModeWithOneMediaPerEntry)
{
    EXPECT_EQ(playlist.playbackMode(), QMediaPlaylist::Loop);
    expect_aligned(playlist);
    LocalPlaylist empty;
    EXPECT_EQ(empty.mediaCount(), 0);
    EXPECT_EQ(empty.currentIndex(), -1);
}

TEST_F(LocalPlaylistTest, ReorderingMovesThePlayingSongWithoutInterruptingIt)
{
    LocalMusicControl control(&playlist);
    const qint64 reached = play_until_under_way(control, 1);
    QSignalSpy moved(&playlist, &QMediaPlaylist::currentIndexChanged);
    QSignalSpy replaced(&playlist, &LocalPlaylist::data_changed);

    playlist.set_data({songs[1], songs[2], songs[0]});
    expect_aligned(playlist);
    EXPECT_EQ(playlist.currentIndex(), 0);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved[0][0].toInt(), 0);
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_EQ(control.snapshot()->get().entry.at("song_name"), "b");

    QTest::qWait(300);
    EXPECT_EQ(control.player()->state(), QMediaPlayer::PlayingState);
    EXPECT_GT(control.player()->position(), reached) << "the song started over";
    EXPECT_EQ(control.player()->currentMedia().request().url(), LocalPlaylist::media_url(songs[1]));
}

TEST_F(LocalPlaylistTest, AddingAndRemovingOtherSongsReachThePlaylistAtOnceAndPlayOn)
{
    LocalMusicControl control(&playlist);
    const qint64 reached = play_until_under_way(control, 1);
    const PlaylistEntry added = song(write_tone_wav(dir.file("d.wav"), 500), "d");
    const PlaylistEntry gone = song(dir.file("gone.wav"), "gone");

    playlist.set_data({added, songs[1], gone, songs[2]});
    expect_aligned(playlist);
    EXPECT_EQ(playlist.currentIndex(), 1);
    QTest::qWait(300);
    EXPECT_EQ(control.player()->state(), QMediaPlayer::PlayingState);
    EXPECT_GT(control.player()->position(), reached);
    EXPECT_EQ(control.get_current_data().at("song_name"), "b");
}

TEST_F(LocalPlaylistTest, RemovingThePlayingSongStopsIt)
{
    LocalMusicControl control(&playlist);
    play_until_under_way(control, 1);
    playlist.set_data({songs[0], songs[2]});
    expect_aligned(playlist);
    EXPECT_EQ(playlist.currentIndex(), -1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.player()->state() == QMediaPlayer::StoppedState; }, kWaitMs));
    QTest::qWait(300);
    EXPECT_EQ(control.player()->state(), QMediaPlayer::StoppedState);
    EXPECT_TRUE(control.snapshot()->get().entry.empty());

    playlist.set_data({});
    EXPECT_EQ(playlist.mediaCount(), 0);
}

TEST_F(LocalPlaylistTest, StaysAlignedThroughAnyChange)
{
    PlaylistData pool = songs;
    for (int i = 0; i < 5; ++i)
        pool.push_back(song(dir.file("extra" + std::to_string(i) + ".wav"), "extra" + std::to_string(i)));
    QRandomGenerator random(20240611);
    for (int round = 0; round < 60; ++round) {
        PlaylistData next;
        for (const PlaylistEntry& entry : pool)
            if (random.bounded(3) != 0)
                next.push_back(entry);
        std::shuffle(next.begin(), next.end(), random);
        const int current = playlist.currentIndex();
        const PlaylistEntry followed = current >= 0 ? playlist.data()[static_cast<size_t>(current)] : PlaylistEntry();
        playlist.set_data(next);
        expect_aligned(playlist);
        const auto kept = std::find(next.begin(), next.end(), followed);
        if (current >= 0 && kept != next.end())
            EXPECT_EQ(playlist.currentIndex(), kept - next.begin()) << "round " << round;
        else
            EXPECT_EQ(playlist.currentIndex(), -1) << "round " << round;
        if (playlist.currentIndex() < 0 && playlist.mediaCount() > 0)
            playlist.setCurrentIndex(random.bounded(playlist.mediaCount()));
    }
}

} // namespace
