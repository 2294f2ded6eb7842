#include "Handlers/Main.h"

#include "Handlers/AppleMusicSocketListener.h"
#include "Handlers/AppleSongFinder.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/LocalPlayerSnapshot.h"
#include "Handlers/LocalSongFinder.h"
#include "SessionRig.h"
#include "support/AppleTestDatabase.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

using rig::eventually;
using Strings = std::vector<std::string>;

class MainTest : public ::testing::Test, public rig::SessionRig {
protected:
    size_t printed(const std::string& line) const
    {
        size_t n = 0;
        for (const auto& l : log.stdout_lines())
            n += l == line ? 1 : 0;
        return n;
    }
    size_t diagnostics_starting(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& l : log.diagnostic_lines())
            n += l.find(prefix) != std::string::npos ? 1 : 0;
        return n;
    }
    static bool has_picture(const Main& session) { return !session.urlList().empty(); }

    LogCapture log;
};

TEST_F(MainTest, BuildsTheSourceOfItsPlatformAndStartsEmpty)
{
    auto spotify_session = make_spotify();
    EXPECT_NE(dynamic_cast<CurrentSongFinder*>(spotify_session->current_song_finder.get()), nullptr);

    auto listener = std::make_shared<AppleMusicSocketListener>(0, 0);
    auto apple_session = make("apple", listener);
    auto* apple_source = dynamic_cast<AppleCurrentSongFinder*>(apple_session->current_song_finder.get());
    ASSERT_NE(apple_source, nullptr);
    EXPECT_EQ(apple_source->user_id(), "u1");
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppleMusicSocketListener>>(apple_session->client));
    EXPECT_EQ(std::get<std::shared_ptr<AppleMusicSocketListener>>(apple_session->client), listener);

    auto snapshot = std::make_shared<LocalPlayerSnapshot>();
    auto local_session = make("local", snapshot);
    EXPECT_NE(dynamic_cast<LocalSongFinder*>(local_session->current_song_finder.get()), nullptr);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<LocalPlayerSnapshot>>(local_session->client));
    EXPECT_EQ(std::get<std::shared_ptr<LocalPlayerSnapshot>>(local_session->client), snapshot);

    for (const auto& session : {spotify_session, apple_session, local_session}) {
        EXPECT_EQ(session->key_value, kSlot);
        EXPECT_EQ(session->userID, "u1");
        EXPECT_EQ(session->user_prompt_manger, feedback);
        EXPECT_NE(session->generation_handler, nullptr);
        ASSERT_NE(session->prompt_handler, nullptr);
        EXPECT_EQ(session->prompt_handler->platform(), session->platform);
        EXPECT_TRUE(session->running);
        EXPECT_TRUE(session->gui_prompts().empty());
        EXPECT_TRUE(session->urlList().empty());
        EXPECT_EQ(session->loop_threads(), 0);
        EXPECT_EQ(session->snapshot_threads(), 0);
    }
    EXPECT_EQ(apple_session->platform, "apple");
}

TEST_F(MainTest, RefusesAPlatformWithoutSourceOrWithTheWrongClient)
{
    const SessionClient spotify_client = this->spotify_client();
    const SessionClient listener = std::make_shared<AppleMusicSocketListener>(0, 0);
    const SessionClient local = std::make_shared<LocalPlayerSnapshot>();
    const struct {
        const char* platform;
        SessionClient client;
        const char* said;
    } cases[] = {
        {"local", SessionClient{}, "A \"local\" session needs the local player's snapshot."},
        {"local", std::shared_ptr<LocalPlayerSnapshot>(), "A \"local\" session needs the local player's snapshot."},
        {"local", spotify_client, "A \"local\" session needs the local player's snapshot."},
        {"spotify", local, "A \"spotify\" session needs a Spotify Web API client."},
        {"null", SessionClient{}, "No now-playing source for the platform \"null\""},
        {"deezer", spotify_client, "No now-playing source for the platform \"deezer\""},
        {"spotify", SessionClient{}, "A \"spotify\" session needs a Spotify Web API client."},
        {"spotify", std::shared_ptr<SpotifyWebApi>(), "A \"spotify\" session needs a Spotify Web API client."},
        {"spotify", listener, "A \"spotify\" session needs a Spotify Web API client."},
        {"apple", SessionClient{}, "A \"apple\" session needs the Apple Music listener."},
        {"apple", spotify_client, "A \"apple\" session needs the Apple Music listener."},
    };
    for (const auto& c : cases) {
        try {
            make(c.platform, c.client);
            ADD_FAILURE() << c.platform << " was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}

TEST_F(MainTest, SpotifySessionMakesPicturesAndPublishesThem)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000, "The Band"), 30000);
    auto session = make_spotify();
    start(*session);

    ASSERT_TRUE(eventually([&] { return session->urlList().size() >= 2; }));
    const auto [prompts, addresses] = session->gui_snapshot();
    const Strings issued = images.issued_addresses();
    ASSERT_GE(issued.size(), addresses.size());
    EXPECT_EQ(addresses, Strings(issued.begin(), issued.begin() + static_cast<long>(addresses.size())));
    EXPECT_EQ(prompts.front(), "P1\n");
    EXPECT_GE(diagnostics_starting("GUI Prompts: ["), 1u);
    EXPECT_GE(diagnostics_starting("Image URLs: ["), 1u);
    EXPECT_EQ(session->loop_threads(), 1);
    EXPECT_EQ(session->snapshot_threads(), 1);
    EXPECT_EQ(chat.texts(fakes::ChatKind::Mood).size(), 1u);
    EXPECT_NE(chat.texts(fakes::ChatKind::Mood).front().find("First Song"), std::string::npos);
}

TEST_F(MainTest, SongChangeWhileTheLoopWaitsForASlowPictureEmptiesTheSnapshot)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    auto session = make_spotify();
    start(*session);
    ASSERT_TRUE(eventually([&] { return has_picture(*session) && !session->gui_prompts().empty(); }));

    images.set_latency_ms(3000);
    const size_t asked = images.generation_count();
    ASSERT_TRUE(eventually([&] { return images.generation_count() > asked; }));
    const auto slow_call_began = rig::Steady::now();

    spotify.play(SpotifyStandIn::track("t2", "Second Song", 200000), 1000);
    ASSERT_TRUE(eventually([&] { return session->urlList().empty() && session->gui_prompts().empty(); }, 3000));

    // Emptied while the loop was still waiting for the old song's picture.
    EXPECT_LT(rig::Steady::now() - slow_call_began, std::chrono::milliseconds(2500));
    EXPECT_GE(printed("Song changed. Clearing data."), 1u);
    images.set_latency_ms(0);

    // Then the loop follows the new song.
    EXPECT_TRUE(eventually([&] { return session->prompt_handler->prev_song_id() == "t2"; }));
}

TEST_F(MainTest, EachNewPictureIsToldWithItsPromptOnceTheSnapshotHoldsIt)
{
    struct Heard {
        std::string address;
        std::string prompt;
        bool published;
    };
    std::mutex mutex;
    std::vector<Heard> heard;
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    auto session = make_spotify();
    session->set_picture_listener([&, told = session.get()](const std::string& address, const std::string& prompt) {
        const Strings published = told->urlList();
        const bool holds = std::find(published.begin(), published.end(), address) != published.end();
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back({address, prompt, holds});
    });
    start(*session);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.size() >= 3;
    }));
    stop(*session);
    ASSERT_TRUE(threads_ended(*session));
    session->set_picture_listener(nullptr);

    const Strings issued = images.issued_addresses();
    ASSERT_EQ(issued.size(), heard.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].address, issued[i]) << i;
        EXPECT_TRUE(heard[i].published) << i;
        EXPECT_FALSE(heard[i].prompt.empty()) << i;
    }
    EXPECT_EQ(heard[0].prompt, "P1");
    EXPECT_EQ(session->prompts_of({issued[1], "https://elsewhere.example/1.png", issued[0]}),
              (Strings{heard[1].prompt, "", "P1"}));
}

TEST_F(MainTest, AfterStopTheSnapshotKeepsItsLastLists)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    auto session = make_spotify();
    start(*session);
    ASSERT_TRUE(eventually([&] { return session->urlList().size() >= 2; }));

    stop(*session);
    const auto at_stop = session->gui_snapshot();
    ASSERT_TRUE(threads_ended(*session));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_FALSE(session->running);
    EXPECT_FALSE(session->prompt_handler->running());
    EXPECT_TRUE(session->prompt_handler->GeneratedList().empty());
    EXPECT_GE(at_stop.second.size(), 2u);
    EXPECT_FALSE(at_stop.first.empty());
    EXPECT_EQ(session->gui_snapshot(), at_stop);
}

TEST_F(MainTest, StartAfterStopOnTheSameSongMakesPicturesAgain)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    auto session = make_spotify();
    start(*session);
    ASSERT_TRUE(eventually([&] { return has_picture(*session); }));
    stop(*session);
    ASSERT_TRUE(threads_ended(*session));
    const Strings before = session->urlList();

    start(*session);
    const auto fresh_picture = [&] {
        for (const std::string& address : session->urlList())
            if (std::find(before.begin(), before.end(), address) == before.end())
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(fresh_picture));
    EXPECT_EQ(chat.texts(fakes::ChatKind::FirstBatch).size(), 2u);
    stop(*session);
    EXPECT_TRUE(threads_ended(*session));
}

TEST_F(MainTest, AppleSessionReadsTheUsersNowPlayingRecordNotTheListener)
{
    AppleTestDatabase db;
    db.page_writes("users/u1/player/apple/nowPlaying",
                   {{"track", {{"id", "am-77"}, {"name", "Apple Song"}, {"artist", "Apple Artist"},
                               {"durationMs", 240000}}},
                    {"sinceFirstSeenMs", 12000},
                    {"storefrontId", "GB"}});
    auto listener = std::make_shared<AppleMusicSocketListener>(0, 0);
    auto session = make("apple", listener);
    start(*session);

    ASSERT_TRUE(eventually([&] { return has_picture(*session); }));
    EXPECT_GE(db.server().count("GET", "/users/u1/player/apple/nowPlaying.json"), 2u);
    EXPECT_EQ(session->prompt_handler->prev_song_id(), "am-77");
    ASSERT_FALSE(chat.texts(fakes::ChatKind::Mood).empty());
    EXPECT_NE(chat.texts(fakes::ChatKind::Mood).front().find("Apple Song"), std::string::npos);
    EXPECT_EQ(listener->find_current_song(), std::nullopt);
    EXPECT_FALSE(listener->is_running());
    end_all();
}

TEST_F(MainTest, StartStopStartDuringASlowCallLeavesOneLoopAndOneSnapshotThread)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    images.set_latency_ms(1500);
    auto session = make_spotify();
    start(*session);
    ASSERT_TRUE(eventually([&] { return images.generation_count() == 1; }));

    stop(*session);
    start(*session);

    // The old loop is still inside its picture request; the new run's loop
    // waits for it instead of working beside it.
    ASSERT_TRUE(eventually([&] { return session->loop_threads() == 2; }));
    const auto during = rig::Steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clock->sleepers_since(during), 1u); // the new snapshot thread alone
    EXPECT_EQ(images.generation_count(), 1u);
    images.set_latency_ms(0);
    ASSERT_TRUE(eventually([&] { return session->loop_threads() == 1 && session->snapshot_threads() == 1; }));

    // Settled: one thread of each kind keeps the one-second rhythm.
    const auto since = rig::Steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(clock->sleepers_since(since), 2u);
    EXPECT_EQ(session->loop_threads(), 1);
    EXPECT_EQ(session->snapshot_threads(), 1);

    stop(*session);
    EXPECT_TRUE(threads_ended(*session));
}

TEST_F(MainTest, ASessionTheWindowLetsGoLivesUntilItsThreadsEnd)
{
    spotify.play(SpotifyStandIn::track("t1", "First Song", 200000), 30000);
    images.set_latency_ms(800);
    std::weak_ptr<Main> watched;
    {
        auto session = std::make_shared<Main>(spotify_client(), feedback, "u1", kSlot, "spotify", clock);
        watched = session;
        start(*session);
        ASSERT_TRUE(eventually([&] { return images.generation_count() == 1; }));
        stop(*session);
    } // the window forgets the session while its loop is inside a picture request

    EXPECT_FALSE(watched.expired());
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST_F(MainTest, SnapshotTaskWaitsItsSecondAfterAFailure)
{
    auto session = make("spotify", spotify_client(), std::make_shared<rig::BrokenSource>());
    start(*session);
    ASSERT_TRUE(eventually([&] { return diagnostics_starting("Error updating GUI data: the source is broken") >= 3; }));
    stop(*session);
    ASSERT_TRUE(threads_ended(*session));

    // Every failed iteration of the snapshot (and of the loop) is followed by a wait.
    const size_t failures = diagnostics_starting("Error updating GUI data: the source is broken");
    EXPECT_LE(failures, clock->sleeps());
    EXPECT_GE(printed("Unexpected error in prompt loop: the source is broken"), 1u);
    EXPECT_TRUE(session->urlList().empty());
}

TEST_F(MainTest, RunLogsAFailureToStartWhenNotSharedAndDoesNothing)
{
    Main session(spotify_client(), feedback, "u1", kSlot, "spotify", clock);
    session.run();
    EXPECT_EQ(diagnostics_starting("Error starting threads: "), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(session.loop_threads(), 0);
    EXPECT_EQ(spotify.api().requests().size(), 0u);
}

} // namespace
