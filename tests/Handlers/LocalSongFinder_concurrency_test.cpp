// The local now-playing source read from three threads, as the generation
// loop, the snapshot task and the GUI poll do, while the GUI thread moves the
// player, reorders the playlist and replaces its entries.

#include "Handlers/LocalSongFinder.h"

#include "Authcation/LocalPlaylist.h"
#include "UI/LocalMusicControl.h"
#include "support/TempDir.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

// Qt Multimedia's own threads are out of ThreadSanitizer's sight (see sanitizer_defaults.cpp).
extern "C" const char lumetto_tsan_ignores_uninstrumented_libraries = 1;

namespace {

TEST(LocalSongFinderConcurrency, ReadersSeeWholeEntriesWhileThePlayerChanges)
{
    TempDir dir;
    PlaylistData entries;
    std::map<std::string, std::string> name_of; // file path -> song name
    for (int i = 0; i < 4; ++i) {
        const std::string name = "song" + std::to_string(i);
        const std::string path = write_tone_wav(dir.file(name + ".wav"), 1500, 300.0 + 50 * i);
        entries.push_back({{"file_path", path}, {"song_name", name}, {"artist_name", "Band"},
                           {"lyrics", "words of " + name + "\nsecond line\nthird line\nfourth line"}});
        name_of[path] = name;
    }
    LocalPlaylist playlist;
    playlist.set_data(entries);
    playlist.setCurrentIndex(0);
    auto control = std::make_unique<LocalMusicControl>(&playlist);
    LocalSongFinder finder(control->snapshot());
    control->play_row(0);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::optional<SongRecord> song = finder.find_current_song();
                const TimeContext time = finder.get_time_context();
                const std::string lyrics = finder.get_lyrics();
                const std::vector<std::string> chunks = finder.get_lyrics_chunks();
                if (song) {
                    const auto known = name_of.find(song->at("id"));
                    if (known == name_of.end() || song->at("name") != known->second)
                        ++torn;
                }
                if (lyrics != LocalSongFinder::kNoLyrics && lyrics.rfind("words of song", 0) != 0)
                    ++torn;
                if (time.at("elapsed_time") < 0 || time.at("song_length") < 0)
                    ++torn;
                if (!chunks.empty() && chunks.front().rfind("words of song", 0) != 0)
                    ++torn;
                ++reads;
            }
        });
    }

    QRandomGenerator random(7);
    PlaylistData order = entries;
    for (int step = 0; step < 120; ++step) {
        switch (step % 4) {
        case 0:
            control->seek_position(random.bounded(1400));
            break;
        case 1: // a reorder, as a drop in the dialog makes
            std::rotate(order.begin(), order.begin() + 1, order.end());
            playlist.set_data(order);
            break;
        case 2: { // the list replaced by one with new lyrics: the playing song's entry goes
            for (PlaylistEntry& entry : order)
                entry["lyrics"] = "words of " + entry["song_name"] + "\nnew verse " + std::to_string(step);
            playlist.set_data(order);
            break;
        }
        default:
            if (playlist.currentIndex() < 0)
                control->play_row(random.bounded(playlist.mediaCount()));
            break;
        }
        QTest::qWait(15);
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 100);

    // The source outlives the control that fed it.
    control.reset();
    EXPECT_NO_FATAL_FAILURE(finder.find_current_song());
    finder.get_time_context();
}

} // namespace
