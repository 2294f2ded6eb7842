#include "Handlers/AppleSongFinder.h"

#include "support/AppleTestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using nlohmann::json;

namespace {

// The generation loop, the snapshot task and the window poll call the source
// at once while the player page rewrites the record.
TEST(AppleSongFinderConcurrency, ConcurrentCallsWhileThePageWrites)
{
    AppleTestDatabase db;
    const auto record = [](int k) {
        const std::string id = std::to_string(1000 + k);
        return json{{"track", {{"id", id}, {"name", "Song " + id + " - Live"}, {"artist", "A"}}},
                    {"sinceFirstSeenMs", k * 1000},
                    {"durationMs", 300000}};
    };
    db.page_writes("users/u1/player/apple/nowPlaying", record(0));

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            AppleCurrentSongFinder finder("u1");
            while (!done.load()) {
                const auto song = finder.find_current_song();
                if (!song || song->at("name") != "Song " + song->at("id"))
                    ++wrong;
                const auto context = finder.get_time_context();
                if (context.at("song_length") != 300)
                    ++wrong;
            }
        });
    }
    for (int k = 1; k <= 30; ++k)
        db.page_writes("users/u1/player/apple/nowPlaying", record(k));
    done.store(true);
    for (auto& caller : callers)
        caller.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(AppleCurrentSongFinder("u1").get_time_context().at("elapsed_time"), 30);
}

} // namespace
