#include "UI/PlaybackControlsManager.h"

#include "Authcation/SpotifyWebApi.h"
#include "Core/UserActionDeadline.h"
#include "SpotifyStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"
#include "support/LogCapture.h"
#include "support/PeriodicCallClock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <vector>

namespace {

// What the widget shows, to compare before and after.
struct Display {
    QString current;
    QString duration;
    int value;
    int maximum;
    bool play_enabled;
    bool pause_enabled;
    bool operator==(const Display& o) const
    {
        return current == o.current && duration == o.duration && value == o.value && maximum == o.maximum &&
               play_enabled == o.play_enabled && pause_enabled == o.pause_enabled;
    }
};

class PlaybackControlsTest : public ::testing::Test {
protected:
    PlaybackControlsTest()
    {
        env.set("HOME", home.path());
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        client = std::make_shared<SpotifyWebApi>(spotify.issue_token());
        controls = std::make_unique<PlaybackControlsManager>(nullptr, client);
        controls->resize(400, 80);
        controls->show();
    }

    Display display() const
    {
        return {controls->current_time_label()->text(), controls->duration_label()->text(),
                controls->slider()->value(),            controls->slider()->maximum(),
                controls->play_button()->isEnabled(),   controls->pause_button()->isEnabled()};
    }

    size_t playback_requests() const { return spotify.api().count("GET", "/v1/me/player"); }

    void tick()
    {
        controls->activate_updates();
        controls->update_progress();
    }

    QPoint handle_centre() const
    {
        QSlider* slider = controls->slider();
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        option.subControls = QStyle::SC_All;
        return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
    }

    TempDir home;
    EnvGuard env;
    mutable SpotifyStandIn spotify{"client-id", "client-secret", "http://127.0.0.1:5000/callback"};
    std::shared_ptr<SpotifyWebApi> client;
    std::unique_ptr<PlaybackControlsManager> controls;
    LogCapture log;
};

TEST(PlaybackControlsTime, MinutesWithoutLeadingZeroAndTwoDigitSeconds)
{
    const std::pair<long long, const char*> cases[] = {
        {0, "0:00"}, {999, "0:00"}, {61000, "1:01"}, {215400, "3:35"}, {4000000, "66:40"}, {-5, "0:00"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(PlaybackControlsManager::format_time(ms), text) << ms;
}

TEST_F(PlaybackControlsTest, StartsWithItsControlsAndMakesNoCall)
{
    EXPECT_EQ(controls->previous_button()->text(), "⏮");
    EXPECT_EQ(controls->play_button()->text(), "▶");
    EXPECT_EQ(controls->pause_button()->text(), "⏸");
    EXPECT_EQ(controls->next_button()->text(), "⏭");
    EXPECT_EQ(display(), (Display{"0:00", "0:00", 0, 100, true, false}));
    EXPECT_EQ(controls->slider()->minimum(), 0);
    EXPECT_FALSE(controls->timer()->isActive());
    EXPECT_TRUE(spotify.api().requests().empty());
}

TEST_F(PlaybackControlsTest, UpdateShowsThePlaybackState)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    tick();
    EXPECT_EQ(display(), (Display{"1:01", "3:35", 61000, 215400, false, true}));
    EXPECT_TRUE(controls->playing());

    // A position beyond the reported length: the slider stops at its end, the label tells the truth.
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 230000, true);
    tick();
    EXPECT_EQ(display(), (Display{"3:50", "3:35", 215400, 215400, false, true}));
    EXPECT_EQ(playback_requests(), 2u);
}

TEST_F(PlaybackControlsTest, NothingToShowLeavesTheDisplayAsItWas)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    tick();
    const Display before = display();

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"nothing playing", [&] { spotify.set_nothing_playing(); }},
        {"no active device", [&] { spotify.set_active_device(false); }},
        {"broken answer", [&] { spotify.api().script("GET", "/v1/me/player", StubAnswer::json(R"({"is_playing":"yes"})")); }},
        {"not JSON", [&] { spotify.api().script("GET", "/v1/me/player", StubAnswer::text("<html>", 200)); }},
        {"lapsed token", [&] { spotify.lapse_tokens(); }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange();
        tick();
        EXPECT_EQ(display(), before);
    }
    const auto lines = log.stdout_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[PlaybackControls] update_progress error: ", 0) == 0; }),
              3);
    EXPECT_NE(lines.back().find("The access token expired"), std::string::npos);
}

TEST_F(PlaybackControlsTest, EpisodeWithoutLengthKeepsSliderButFollowsPlayingState)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    tick();
    spotify.play_episode(5000);
    spotify.set_is_playing(false);
    tick();
    EXPECT_EQ(display(), (Display{"1:01", "3:35", 61000, 215400, true, false}));
}

TEST_F(PlaybackControlsTest, HeldHandleBlocksUpdatesAndReleaseSeeksOnce)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    tick();
    const size_t before = playback_requests();

    QTest::mousePress(controls->slider(), Qt::LeftButton, {}, handle_centre());
    ASSERT_TRUE(controls->seeking());
    controls->slider()->setSliderPosition(150000); // the user drags
    for (int i = 0; i < 3; ++i)
        controls->update_progress();
    EXPECT_EQ(playback_requests(), before);
    EXPECT_EQ(controls->slider()->value(), 150000);
    EXPECT_TRUE(spotify.seeks().empty());

    QTest::mouseRelease(controls->slider(), Qt::LeftButton, {}, handle_centre());
    EXPECT_FALSE(controls->seeking());
    EXPECT_EQ(spotify.seeks(), std::vector<long long>{150000});

    controls->update_progress();
    EXPECT_EQ(playback_requests(), before + 1);
    EXPECT_EQ(display().current, "2:30");
}

TEST_F(PlaybackControlsTest, BeforeTheFirstTrackADragSeeksAtMostOneHundred)
{
    QTest::mousePress(controls->slider(), Qt::LeftButton, {}, handle_centre());
    controls->slider()->setSliderPosition(5000);
    QTest::mouseRelease(controls->slider(), Qt::LeftButton, {}, handle_centre());
    EXPECT_EQ(spotify.seeks(), std::vector<long long>{100});
}

TEST_F(PlaybackControlsTest, GrooveClickMovesTheHandleWithoutSeeking)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    tick();
    QSlider* slider = controls->slider();
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() - 3, slider->height() / 2));
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_NE(slider->value(), 61000);
    EXPECT_TRUE(spotify.seeks().empty());
    tick();
    EXPECT_EQ(slider->value(), 61000);
}

TEST_F(PlaybackControlsTest, ButtonsCallThePlayerAndFlipOnSuccessOnly)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, false);
    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    EXPECT_EQ(display().play_enabled, false);
    EXPECT_EQ(display().pause_enabled, true);
    EXPECT_TRUE(spotify.playback_state()["is_playing"].get<bool>());

    QTest::mouseClick(controls->pause_button(), Qt::LeftButton);
    EXPECT_TRUE(display().play_enabled);
    EXPECT_FALSE(display().pause_enabled);
    EXPECT_FALSE(controls->playing());

    QTest::mouseClick(controls->next_button(), Qt::LeftButton);
    QTest::mouseClick(controls->previous_button(), Qt::LeftButton);
    EXPECT_EQ(spotify.api().count("POST", "/v1/me/player/next"), 1u);
    EXPECT_EQ(spotify.api().count("POST", "/v1/me/player/previous"), 1u);

    spotify.set_active_device(false);
    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    EXPECT_TRUE(display().play_enabled);
    EXPECT_FALSE(display().pause_enabled);
    EXPECT_FALSE(controls->playing());
    QTest::mouseClick(controls->next_button(), Qt::LeftButton);
    QTest::mouseClick(controls->previous_button(), Qt::LeftButton);
    for (const char* prefix : {"[PlaybackControls] play error: HTTP 404", "[PlaybackControls] next error: HTTP 404",
                               "[PlaybackControls] prev error: HTTP 404"})
        EXPECT_TRUE(log.contains(Log::Channel::Stdout, prefix)) << prefix;
}

TEST_F(PlaybackControlsTest, PausedOnAnotherDeviceFlipsTheButtonsWithinASecond)
{
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    controls->activate_updates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controls->pause_button()->isEnabled(); }, 3000));

    spotify.set_is_playing(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controls->play_button()->isEnabled(); }, 2500));
    EXPECT_FALSE(controls->pause_button()->isEnabled());
}

TEST_F(PlaybackControlsTest, SwitchingUpdatesOffAndOnRestartsTheTimer)
{
    controls->activate_updates();
    EXPECT_TRUE(controls->timer()->isActive());
    EXPECT_EQ(controls->timer()->interval(), 1000);
    controls->deactivate_updates();
    EXPECT_FALSE(controls->timer()->isActive());
    EXPECT_FALSE(controls->updates_active());
    controls->update_progress();
    EXPECT_EQ(playback_requests(), 0u);
    controls->activate_updates();
    EXPECT_TRUE(controls->timer()->isActive());
    EXPECT_TRUE(controls->updates_active());
}

TEST_F(PlaybackControlsTest, WithoutAClientNothingCallsAnything)
{
    PlaybackControlsManager bare;
    bare.resize(400, 80);
    bare.show();
    bare.activate_updates();
    for (QPushButton* button : {bare.previous_button(), bare.play_button(), bare.pause_button(), bare.next_button()})
        QTest::mouseClick(button, Qt::LeftButton);
    emit bare.slider()->sliderPressed();
    emit bare.slider()->sliderReleased();
    bare.update_progress();
    EXPECT_TRUE(spotify.api().requests().empty());
    EXPECT_TRUE(bare.play_button()->isEnabled());
    EXPECT_FALSE(bare.pause_button()->isEnabled());

    bare.set_spotify_client(client);
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000, true);
    bare.update_progress();
    EXPECT_EQ(bare.current_time_label()->text(), "1:01");
}

TEST_F(PlaybackControlsTest, SongLabelsGoAboveTheButtonsAsLinks)
{
    auto* layout = qobject_cast<QVBoxLayout*>(controls->layout());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    controls->update_song_labels("Song <b>", "Artist & Co", "https://open.spotify.com/track/t1",
                                 "https://open.spotify.com/artist/a1");
    ASSERT_TRUE(controls->song_label());
    EXPECT_EQ(layout->itemAt(0)->widget(), controls->song_label());
    EXPECT_EQ(layout->itemAt(1)->widget(), controls->artist_label());
    EXPECT_EQ(controls->song_label()->text(), "<a href=\"https://open.spotify.com/track/t1\">🎵 Song &lt;b&gt;</a>");
    EXPECT_EQ(controls->artist_label()->text(), "<a href=\"https://open.spotify.com/artist/a1\">👤 Artist &amp; Co</a>");
    EXPECT_TRUE(controls->song_label()->openExternalLinks());

    QLabel* first = controls->song_label();
    controls->update_song_labels("Next", "Other", "u", "v");
    EXPECT_EQ(controls->song_label(), first);
    EXPECT_EQ(layout->count(), 4);
}

} // namespace

TEST_F(PlaybackControlsTest, ASlowWebApiIsGivenUpAndTheNextTickWaitsItsFullSecond)
{
    LogCapture log;
    spotify.api().set_latency_ms(14000);
    const auto timed = [](const std::function<void()>& action) {
        const auto started = std::chrono::steady_clock::now();
        action();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    const Display before = display();

    EXPECT_LT(timed([&] { tick(); }), UserActionDeadline::kCallMs + 2000);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[PlaybackControls] update_progress error: "));
    EXPECT_GT(controls->timer()->remainingTime(), controls->timer()->interval() / 2);

    EXPECT_LT(timed([&] { controls->play_button()->click(); }), UserActionDeadline::kCallMs + 2000);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[PlaybackControls] play error: "));
    EXPECT_EQ(display(), before);
}

namespace {

// A Web API that does not answer: each tick gives up after about a second,
// and the ticks move apart (2, 4, 8 ... 30 s) so the window stays usable;
// once the Web API answers, the ticks come every second again.
TEST_F(PlaybackControlsTest, AHungWebApiMovesTheTicksApartUntilItAnswersAgain)
{
    PeriodicCallClock clock;
    PlaybackControlsManager ticking(nullptr, client);
    spotify.play(SpotifyStandIn::track("t1", "Song", 215400), 61000);
    spotify.api().set_latency_ms(60000);
    ticking.activate_updates();
    std::vector<int> intervals;
    for (int tick = 0; tick < 6; ++tick) {
        ticking.update_progress();
        intervals.push_back(ticking.timer()->interval());
        clock.wait_for_tick(*ticking.timer());
    }
    EXPECT_EQ(intervals, (std::vector<int>{2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_EQ(playback_requests(), 6u) << "one attempt a tick";
    EXPECT_EQ(ticking.web_api_service()->stalls(), 6);
    EXPECT_TRUE(ticking.timer()->isActive());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "WARNING: Spotify playback state: the service did not answer in time; next try in 30 s"));

    // Answering in two seconds is too slow for a tick, not for a button:
    // the user's own actions keep their longer bound.
    spotify.api().set_latency_ms(2000);
    ticking.update_progress();
    EXPECT_EQ(ticking.timer()->interval(), 30000);
    EXPECT_EQ(playback_requests(), 7u);
    ticking.play_button()->click();
    EXPECT_FALSE(ticking.play_button()->isEnabled());
    EXPECT_TRUE(ticking.pause_button()->isEnabled());

    clock.wait_for_tick(*ticking.timer());
    spotify.api().set_latency_ms(0);
    ticking.update_progress();
    EXPECT_EQ(ticking.timer()->interval(), 1000);
    EXPECT_EQ(ticking.web_api_service()->stalls(), 0);
    EXPECT_EQ(ticking.current_time_label()->text(), "1:01");
}

} // namespace
