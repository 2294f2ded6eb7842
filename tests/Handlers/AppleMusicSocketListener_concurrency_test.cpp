#include "Handlers/AppleMusicSocketListener.h"

#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using nlohmann::json;

namespace {

// Message k: track "t<k>" named "name-t<k>", at k seconds of a track k + 100 seconds long.
std::string message(int k, int position_s)
{
    const std::string id = "t" + std::to_string(k);
    return json{{"type", "nowPlaying"},
                {"id", id},
                {"name", "name-" + id},
                {"artist", "artist-" + id},
                {"position_ms", position_s * 1000},
                {"duration_ms", (k + 100) * 1000}}
        .dump();
}

// Readers on other threads see the values of one message or one tick, never a
// mixture, while messages arrive and the ticker runs.
TEST(AppleMusicSocketListenerConcurrency, ReadersNeverSeeAMixture)
{
    const int port = free_local_port();
    AppleMusicSocketListener listener(port, 1);
    listener.start();
    ASSERT_TRUE(listener.wait_until_listening(5000));

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> mixtures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto snapshot = listener.snapshot();
                if (snapshot.latest && snapshot.clock_track_id == snapshot.latest->id) {
                    const auto& latest = *snapshot.latest;
                    const long long expected = std::min(latest.duration_ms, snapshot.clock_seconds * 1000);
                    if (latest.position_ms != expected)
                        ++mixtures;
                }
                if (const auto song = listener.find_current_song()) {
                    if (song->at("name") != "name-" + song->at("id") || song->at("artist") != "artist-" + song->at("id"))
                        ++mixtures;
                }
                const auto context = listener.get_time_context();
                if (context.at("elapsed_time") > context.at("song_length") || listener.get_local_seconds() < 0)
                    ++mixtures;
                ++reads;
            }
        });
    }

    std::vector<std::string> messages;
    for (int k = 0; k < 300; ++k) {
        messages.push_back(message(k, k));
        if (k % 3 == 0)
            messages.push_back(message(k, k / 2)); // a resync of the same track
    }
    const WsClientRun run = run_ws_client(port, messages);
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_TRUE(run.saw("open"));
    EXPECT_TRUE(listener.run_ticks_for_testing(50));

    // stop() may come from any thread while readers go on.
    std::thread([&listener] { listener.stop(); }).join();
    EXPECT_TRUE(listener.wait_until_finished(5000));
    done.store(true);
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(mixtures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    ASSERT_TRUE(listener.find_current_song());
    EXPECT_EQ(listener.find_current_song()->at("id"), "t299");
}

} // namespace
