#include "Handlers/CurrentSongFinder.h"

#include "Authcation/SpotifyWebApi.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The loop, the snapshot task, follow-up tasks and the GUI thread all ask one
// finder (and its one Web API client) at the same moment.
TEST(CurrentSongFinderConcurrency, ManyThreadsShareOneFinderAndOneClient)
{
    TempDir home;
    EnvGuard env;
    env.set("HOME", home.path());
    SpotifyStandIn spotify("client-id", "client-secret", "http://127.0.0.1:5000/callback");
    env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
    spotify.play(SpotifyStandIn::track("t1", "Song - Remastered", 215400), 61000);
    auto client = std::make_shared<SpotifyWebApi>(spotify.issue_token());
    CurrentSongFinder finder(client);

    constexpr int kThreads = 8;
    constexpr int kCalls = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (t % 2 == 0) {
                    const auto song = finder.find_current_song();
                    if (!song || song->at("name") != "Song" || song->at("id") != "t1")
                        ++wrong;
                } else {
                    const auto time = finder.get_time_context();
                    if (time.at("elapsed_time") != 61 || time.at("song_length") != 215)
                        ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(spotify.api().count("GET", "/v1/me/player/currently-playing"), size_t(kThreads * kCalls));
}

} // namespace
