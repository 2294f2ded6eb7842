#include "PromptLoopRig.h"

#include "Handlers/FollowUpTasks.h"

namespace {

TEST_F(PromptHandlerTest, FollowUpLinesLoseBulletsAndSeparators)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    chat.set(ChatKind::FollowUp, std::string("\xE2\x80\xA2 F1\n---\n  F2  \n\n\xE2\x80\xA2" "F3\xE2\x80\xA2\n"));
    make("apple", {{0, kSongA}});
    Strings queued_after_first;
    clock->on_tick([&](double t) {
        if (t == 1)
            queued_after_first = handler->workingPrompts();
    });
    run_for(7);
    EXPECT_EQ(queued_after_first, (Strings{"", " F1", "", "F2", "F3", ""}));
    EXPECT_EQ(pictured(), (Strings{"P1", "F1", "F2", "F3"}));
}

TEST_F(PromptHandlerTest, LocalFollowUpsUseSecondsSinceTheSwitchAndLyrics)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    chat.set(ChatKind::FollowUp, std::string());
    make("local", {{0, kSongA}});
    source->set_lyrics_chunks({"first line\nsecond line", "third line"});
    clock->on_tick([&](double t) {
        if (t == 1)
            clock->advance(0.25);
    });
    run_for(3);

    const Strings lyric_moments = chat.texts(ChatKind::LyricMoment);
    ASSERT_EQ(lyric_moments.size(), 2u);
    EXPECT_TRUE(contains(lyric_moments[0], "FOCUS LYRICS for this moment:\nfirst line\nsecond line\n"));
    EXPECT_TRUE(contains(lyric_moments[1], "FOCUS LYRICS for this moment:\nthird line\n"));
    const Strings follow_ups = chat.texts(ChatKind::FollowUp);
    ASSERT_GE(follow_ups.size(), 2u);
    EXPECT_TRUE(contains(follow_ups[1], "Elapsed Time: 1.25/the songs seconds"));
}

TEST_F(PromptHandlerTest, AtMostOneFollowUpWaitsForASlowChatService)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    chat.set_delay_ms(ChatKind::FollowUp, 300);
    clock->settle_follow_ups(false);
    make("spotify", {{0, kSongA}});
    run_for(8);
    EXPECT_EQ(chat.texts(ChatKind::FollowUp).size(), 1u);
    // The batch was for the song that still plays, so it is kept.
    EXPECT_EQ(handler->workingPrompts(), (Strings{"", "F1", "F2", "F3", ""}));
}

TEST_F(PromptHandlerTest, FollowUpBatchForASongSwitchedAwayIsDropped)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    chat.set_delay_ms(ChatKind::FollowUp, 300);
    clock->settle_follow_ups(false);
    make("spotify", {{0, kSongA}, {1, kSongB}});
    clock->on_tick([&](double t) {
        if (t == 1) { // the task for Song A has asked before the switch
            EXPECT_TRUE(eventually([&] { return chat.texts(ChatKind::FollowUp).size() == 1; }));
        }
        if (t == 2) { // Song B's first follow-up has not waited for A's answer
            EXPECT_TRUE(eventually([&] { return chat.texts(ChatKind::FollowUp).size() == 2; }));
        }
    });
    LogCapture log;
    run_for(2);
    ASSERT_TRUE(handler->wait_for_follow_ups(5));
    const Strings asked = chat.texts(ChatKind::FollowUp);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(contains(asked[0], "Song: 'Song A'"));
    EXPECT_TRUE(contains(asked[1], "Song: 'Song B'"));
    // Only Song B's batch is queued.
    EXPECT_EQ(handler->workingPrompts(), (Strings{"", "F1", "F2", "F3", ""}));
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n"}));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Dropped follow-up prompts"));
}

TEST_F(PromptHandlerTest, FollowUpsFromQuickSongSwitchesStayBounded)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    std::atomic<int> waiting{0}, most{0};
    chat.set(ChatKind::FollowUp, fakes::ScriptedChat::Answer([&](const std::string&) {
                 const int now = ++waiting;
                 for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(600));
                 --waiting;
                 return std::optional<std::string>("F1");
             }));
    clock->settle_follow_ups(false);
    std::vector<Segment> timeline;
    for (int i = 0; i < 10; ++i)
        timeline.push_back({double(i), fakes::song("id-" + std::to_string(i), "Song " + std::to_string(i), "Artist")});
    make("spotify", timeline);
    run_for(10);
    ASSERT_TRUE(handler->wait_for_follow_ups(20));
    EXPECT_GT(most.load(), 1);
    EXPECT_LE(most.load(), FollowUpTasks::kMaxFollowUpTasks);
}

} // namespace
