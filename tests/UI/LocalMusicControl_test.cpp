#include "UI/LocalMusicControl.h"

#include "Authcation/LocalPlaylist.h"
#include "support/QtPrinters.h"
#include "support/TempDir.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <future>

namespace {

constexpr int kWaitMs = 15000;

PlaylistEntry entry_for(const std::string& path, const std::string& name)
{
    return {{"file_path", path}, {"song_name", name}, {"artist_name", "Tone Band"}, {"lyrics", ""}};
}

class LocalMusicControlTest : public ::testing::Test {
protected:
    // Three short tones on the live playlist, the first one current.
    void with_songs(int count = 3, int duration_ms = 700)
    {
        PlaylistData entries;
        for (int i = 0; i < count; ++i) {
            const std::string name = "tone" + std::to_string(i);
            entries.push_back(entry_for(write_tone_wav(dir.file(name + ".wav"), duration_ms, 300.0 + 100 * i), name));
        }
        playlist.set_data(entries);
        playlist.setCurrentIndex(0);
    }

    bool wait_for_state(LocalMusicControl& control, QMediaPlayer::State state)
    {
        return QTest::qWaitFor([&] { return control.player()->state() == state; }, kWaitMs);
    }

    TempDir dir;
    LocalPlaylist playlist;
};

TEST(LocalMusicControlTime, FormatsMillisecondsForTheLabels)
{
    const std::pair<qint64, const char*> cases[] = {{0, "00:00"},          {999, "00:00"},        {59999, "00:59"},
                                                    {60000, "01:00"},      {3599999, "59:59"},    {3600000, "01:00:00"},
                                                    {3661000, "01:01:01"}, {360000000, "100:00:00"}, {-5, "00:00"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(LocalMusicControl::ms_to_time(ms), QString(text)) << ms;
}

TEST_F(LocalMusicControlTest, StartsStoppedAtVolumeEighty)
{
    LocalMusicControl control(&playlist);
    EXPECT_EQ(control.volume_slider()->value(), 80);
    EXPECT_EQ(control.player()->volume(), 80);
    EXPECT_EQ(control.volume_slider()->maximum(), 100);
    EXPECT_EQ(control.position_slider()->maximum(), 0);
    EXPECT_EQ(control.elapsed_label()->text(), "00:00");
    EXPECT_EQ(control.duration_label()->text(), "00:00");
    EXPECT_TRUE(control.play_button()->isEnabled());
    EXPECT_FALSE(control.pause_button()->isEnabled());

    control.volume_slider()->setValue(35);
    EXPECT_EQ(control.player()->volume(), 35);
}

TEST_F(LocalMusicControlTest, PlayWithAnEmptyPlaylistDoesNothing)
{
    LocalMusicControl control(&playlist);
    QTest::mouseClick(control.play_button(), Qt::LeftButton);
    QTest::qWait(200);
    EXPECT_EQ(control.player()->state(), QMediaPlayer::StoppedState);
    EXPECT_TRUE(control.play_button()->isEnabled());
    EXPECT_TRUE(control.get_current_data().empty());
    EXPECT_EQ(control.snapshot()->get().current_index, -1);
}

TEST_F(LocalMusicControlTest, PlaysPausesAndReportsPositionAndDuration)
{
    with_songs();
    LocalMusicControl control(&playlist);
    QTest::mouseClick(control.play_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::PlayingState));
    EXPECT_FALSE(control.play_button()->isEnabled());
    EXPECT_TRUE(control.pause_button()->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control.snapshot()->get().position_ms > 150 && control.snapshot()->get().duration_ms > 0; },
        kWaitMs));
    EXPECT_NEAR(control.position_slider()->maximum(), 700, 50);
    EXPECT_EQ(control.duration_label()->text(), "00:00");
    EXPECT_GT(control.position_slider()->value(), 0);

    // Another thread sees the same through the snapshot alone.
    const auto seen = std::async(std::launch::async, [snapshot = control.snapshot()] { return snapshot->get(); }).get();
    EXPECT_EQ(seen.current_index, 0);
    EXPECT_EQ(seen.entry.at("song_name"), "tone0");
    EXPECT_GT(seen.position_ms, 0);
    EXPECT_NEAR(static_cast<double>(seen.duration_ms), 700, 50);

    QTest::mouseClick(control.pause_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::PausedState));
    EXPECT_TRUE(control.play_button()->isEnabled());
    EXPECT_FALSE(control.pause_button()->isEnabled());
}

TEST_F(LocalMusicControlTest, NextAndPreviousWrapAroundAndTheEndPlaysTheNextSong)
{
    with_songs(3, 400);
    LocalMusicControl control(&playlist);
    control.play_row(2);
    EXPECT_EQ(control.get_current_data().at("song_name"), "tone2");
    QTest::mouseClick(control.next_button(), Qt::LeftButton);
    EXPECT_EQ(playlist.currentIndex(), 0);
    QTest::mouseClick(control.previous_button(), Qt::LeftButton);
    EXPECT_EQ(playlist.currentIndex(), 2);
    EXPECT_EQ(control.snapshot()->get().entry.at("song_name"), "tone2");

    // Loop mode: after the last song the first one plays.
    ASSERT_TRUE(QTest::qWaitFor([&] { return playlist.currentIndex() == 0; }, kWaitMs));
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::PlayingState));
    EXPECT_EQ(control.snapshot()->get().entry.at("song_name"), "tone0");
}

TEST_F(LocalMusicControlTest, OutOfRangeRowsAndPositionsGiveNothing)
{
    with_songs(2);
    LocalMusicControl control(&playlist);
    for (int row : {-1, 2, 99}) {
        control.play_row(row);
        EXPECT_EQ(playlist.currentIndex(), 0) << row;
        EXPECT_EQ(control.player()->state(), QMediaPlayer::StoppedState) << row;
    }
    playlist.setCurrentIndex(-1);
    EXPECT_TRUE(control.get_current_data().empty());
    EXPECT_TRUE(control.snapshot()->get().entry.empty());

    // A current position beyond the entry list.
    QMediaPlaylist bare;
    bare.addMedia(QUrl::fromLocalFile(QString::fromStdString(dir.file("tone0.wav"))));
    bare.setCurrentIndex(0);
    LocalMusicControl on_bare(&bare);
    EXPECT_TRUE(on_bare.get_current_data().empty());
}

TEST_F(LocalMusicControlTest, StopPutsTheSliderBackAndSeekMoves)
{
    with_songs(1, 2000);
    LocalMusicControl control(&playlist);
    control.play_row(0);
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::PlayingState));
    control.seek_position(1200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.player()->position() >= 1200; }, kWaitMs));
    control.stop();
    EXPECT_EQ(control.position_slider()->value(), 0);
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::StoppedState));
    EXPECT_TRUE(control.play_button()->isEnabled());
    EXPECT_FALSE(control.pause_button()->isEnabled());
}

// The player reports its position from its own pipeline; a report that left
// it before the stop arrives after it.
TEST_F(LocalMusicControlTest, APositionReportedAfterStopLeavesTheSliderAtZeroUntilPlaybackStarts)
{
    with_songs(1, 3000);
    LocalMusicControl control(&playlist);
    control.play_row(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.player()->position() > 1100; }, kWaitMs));
    const qint64 reached = control.player()->position();
    control.stop();
    emit control.player()->positionChanged(reached);
    QTest::qWait(500);
    EXPECT_EQ(control.position_slider()->value(), 0);
    EXPECT_EQ(control.elapsed_label()->text(), "00:00");
    control.update_duration(control.player()->duration());
    EXPECT_EQ(control.position_slider()->value(), 0);

    // Playing again, the slider follows the player once more.
    QTest::mouseClick(control.play_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_state(control, QMediaPlayer::PlayingState));
    EXPECT_TRUE(QTest::qWaitFor([&] { return control.position_slider()->value() > 200; }, kWaitMs));
}

TEST_F(LocalMusicControlTest, SnapshotFollowsAReplacedEntryList)
{
    with_songs(2);
    LocalMusicControl control(&playlist);
    ASSERT_EQ(control.snapshot()->get().current_index, 0);
    playlist.set_data({playlist.data()[1], playlist.data()[0]});
    const LocalPlayerSnapshot::State moved = control.snapshot()->get();
    EXPECT_EQ(moved.current_index, 1);
    EXPECT_EQ(moved.entry.at("song_name"), "tone0");
}

TEST_F(LocalMusicControlTest, ANewControlBindsThePlaylistAndKeepsItsPosition)
{
    with_songs(3);
    {
        LocalMusicControl first(&playlist);
        first.play_row(1);
        ASSERT_TRUE(wait_for_state(first, QMediaPlayer::PlayingState));
        first.stop();
    }
    LocalMusicControl second(&playlist);
    EXPECT_EQ(playlist.currentIndex(), 1);
    EXPECT_EQ(second.snapshot()->get().entry.at("song_name"), "tone1");
    EXPECT_EQ(second.player()->state(), QMediaPlayer::StoppedState);
    QTest::mouseClick(second.play_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_state(second, QMediaPlayer::PlayingState));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.player()->position() > 100; }, kWaitMs));
}

TEST_F(LocalMusicControlTest, TheOldControlDeletedAfterTheNewOneBoundLeavesTheNewOneBound)
{
    // The main window builds the new control first and deletes the old one later.
    with_songs(3, 3000);
    auto* old_control = new LocalMusicControl(&playlist);
    old_control->play_row(2);
    ASSERT_TRUE(wait_for_state(*old_control, QMediaPlayer::PlayingState));
    old_control->stop();
    LocalMusicControl fresh(&playlist);
    old_control->deleteLater();
    QTest::qWait(100);
    EXPECT_EQ(playlist.mediaObject(), fresh.player());
    EXPECT_EQ(playlist.currentIndex(), 2);
    fresh.play_row(1);
    ASSERT_TRUE(wait_for_state(fresh, QMediaPlayer::PlayingState));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fresh.player()->position() > 100; }, kWaitMs));
    EXPECT_EQ(fresh.player()->currentMedia().request().url(), LocalPlaylist::media_url(playlist.data()[1]));
}

TEST_F(LocalMusicControlTest, MissingFilesAreSkippedAndAllMissingStops)
{
    const std::string real = write_tone_wav(dir.file("real.wav"), 2000);
    playlist.set_data({entry_for(dir.file("gone.wav"), "gone"), entry_for(real, "real")});
    playlist.setCurrentIndex(0);
    LocalMusicControl control(&playlist);
    control.play_row(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.player()->position() > 100; }, kWaitMs));
    EXPECT_EQ(playlist.currentIndex(), 1);

    int moves = 0;
    QObject::connect(&playlist, &QMediaPlaylist::currentIndexChanged, [&moves] { ++moves; });
    playlist.set_data({entry_for(dir.file("gone.wav"), "gone"), entry_for(dir.file("lost.wav"), "lost")});
    playlist.setCurrentIndex(0);
    control.play_row(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return playlist.currentIndex() == -1; }, kWaitMs));
    const int moves_at_stop = moves;
    QTest::qWait(1000);
    EXPECT_EQ(moves, moves_at_stop) << "the player keeps going round a playlist it cannot play";
    EXPECT_EQ(control.player()->state(), QMediaPlayer::StoppedState);
    EXPECT_LE(moves_at_stop, 8);

    // Asked again, it tries again.
    control.play_row(1);
    EXPECT_EQ(playlist.currentIndex(), 1);
}

} // namespace
