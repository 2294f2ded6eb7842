#include "PromptLoopRig.h"

namespace {

TEST_F(PromptHandlerTest, FirstBatchThenFollowUpsMakeOnePicturePerIteration)
{
    make("spotify", {{0, kSongA, 10}});
    std::vector<size_t> pictures_after;
    clock->on_tick([&](double) { pictures_after.push_back(handler->GeneratedList().size()); });
    LogCapture log;
    run_for(9);

    // The switch's requests, in order, before any picture.
    const auto kinds = chat.kinds();
    ASSERT_GE(kinds.size(), 6u);
    const std::vector<ChatKind> switch_kinds(kinds.begin(), kinds.begin() + 6);
    EXPECT_EQ(switch_kinds, (std::vector<ChatKind>{ChatKind::ResetNote, ChatKind::ResetContext, ChatKind::Mood,
                                                   ChatKind::Themes, ChatKind::Moment, ChatKind::FirstBatch}));
    EXPECT_EQ(chat.texts(ChatKind::ResetNote)[0],
              "The previous song '' has ended. Reset your context. The new active song is 'Song A' by Artist A. "
              "From now on, only consider the new song.");
    EXPECT_TRUE(contains(chat.texts(ChatKind::ResetContext)[0], "Album: Unknown Album"));

    // P1 in the switch's own iteration; each empty entry of a follow-up batch costs one iteration.
    EXPECT_EQ(pictures_after, (std::vector<size_t>{1, 2, 3, 3, 4, 5, 6, 6, 6}));
    EXPECT_EQ(pictured(), (Strings{"P1", "P2", "P3", "F1", "F2", "F3"}));
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", "P2\n", "P3\n", "F1\n", "F2\n", "F3\n"}));
    EXPECT_EQ(handler->GeneratedList(), images.issued_addresses());

    const Strings follow_ups = chat.texts(ChatKind::FollowUp);
    ASSERT_EQ(follow_ups.size(), 2u);
    EXPECT_TRUE(contains(follow_ups[0], "Prior Prompt:\nP3\n"));
    EXPECT_TRUE(contains(follow_ups[0], "Elapsed Time: 12/200 seconds"));
    EXPECT_TRUE(contains(follow_ups[1], "Prior Prompt:\nF3\n"));
    EXPECT_EQ(count_lines(log, "Skipped empty prompt"), 3u);
    EXPECT_EQ(count_lines(log, "New song detected: Song A by Artist A"), 1u);

    const auto m = handler->metadata();
    EXPECT_EQ(m.Song, "Song A");
    EXPECT_EQ(m.Album, "Unknown Album");
    EXPECT_EQ(m.Mood, "a brooding, slow-burning mood");
    EXPECT_EQ(m.Imagery, PromptType::instance().imagery_mapping.at("AI"));
    EXPECT_EQ(handler->prev_song_id(), std::optional<std::string>("id-a"));
}

TEST_F(PromptHandlerTest, StyleChosenDuringTheSwitchShapesBatchAndPictures)
{
    chat.set(ChatKind::FirstBatch, std::string("P1\nP2"));
    make("spotify", {{0, kSongA}});
    // The style changes while the themes are being asked for.
    chat.set(ChatKind::Themes, fakes::ScriptedChat::Answer([](const std::string&) {
                 PromptType::instance().select_prompt_type(14);
                 return std::optional<std::string>("open plains");
             }));
    run_for(2);
    const Strings batch = chat.texts(ChatKind::FirstBatch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(contains(batch[0], "Imagery Style: open-air environments and natural elements"));
    EXPECT_TRUE(contains(batch[0], "STYLE HINT (model): style:outdoors | "));
    const auto bodies = images.received_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(contains(bodies[0], R"("model_id":"unreal-realism")"));
}

TEST_F(PromptHandlerTest, HistoriesKeepTheirLastTwentyEntries)
{
    std::string batch;
    for (int i = 1; i <= 25; ++i)
        batch += "L" + std::to_string(i) + "\n\n";
    chat.set(ChatKind::FirstBatch, batch);
    make("spotify", {{0, kSongA}});
    run_for(25);
    const Strings prompts = handler->prompts();
    ASSERT_EQ(prompts.size(), 20u);
    EXPECT_EQ(prompts.front(), "L6\n");
    EXPECT_EQ(prompts.back(), "L25\n");
    const Strings issued = images.issued_addresses();
    ASSERT_EQ(issued.size(), 25u);
    EXPECT_EQ(handler->GeneratedList(), Strings(issued.begin() + 5, issued.end()));
}

TEST_F(PromptHandlerTest, NoSongStretchesAddMessagesThatTheSameSongKeeps)
{
    chat.set(ChatKind::FollowUp, std::string()); // follow-ups bring nothing
    make("apple", {{0, std::nullopt}, {3, kSongA}, {6, std::nullopt}, {8, kSongA}});
    std::map<int, Strings> prompts_at;
    clock->on_tick([&](double t) { prompts_at[static_cast<int>(t)] = handler->prompts(); });
    LogCapture log;
    run_for(9);

    const std::string none = kNoSong;
    EXPECT_EQ(prompts_at[3], (Strings{none, none, none}));
    EXPECT_EQ(prompts_at[4], (Strings{"P1\n"}));
    EXPECT_EQ(prompts_at[9], (Strings{"P1\n", "P2\n", "P3\n", none, none}));
    EXPECT_EQ(count_lines(log, "No song currently playing. Retrying..."), 5u);
    EXPECT_EQ(count_lines(log, "New song detected: Song A by Artist A"), 1u);
    // Back on the same song, the next follow-up continues from the message.
    const Strings follow_ups = chat.texts(ChatKind::FollowUp);
    ASSERT_FALSE(follow_ups.empty());
    EXPECT_TRUE(contains(follow_ups.back(), "Prior Prompt:\nNo song currently playing.\n"));
}

TEST_F(PromptHandlerTest, FailedFirstBatchBlocksTheSongUntilTheNext)
{
    chat.set(ChatKind::FirstBatch, fakes::ScriptedChat::Answer([](const std::string& text) {
                 return contains(text, "'Song A'") ? std::nullopt : std::optional<std::string>("Q1");
             }));
    make("spotify", {{0, kSongA}, {4, kSongB}});
    Strings prompts_before_b, pictures_before_b;
    bool blocked_before_b = false;
    size_t follow_ups_before_b = 0;
    clock->on_tick([&](double t) {
        if (t == 4) {
            prompts_before_b = handler->prompts();
            pictures_before_b = handler->GeneratedList();
            blocked_before_b = handler->generation_blocked();
            follow_ups_before_b = chat.texts(ChatKind::FollowUp).size();
        }
    });
    LogCapture log;
    run_for(5);

    EXPECT_EQ(prompts_before_b, (Strings{kGptUnavailable}));
    EXPECT_TRUE(pictures_before_b.empty());
    EXPECT_TRUE(blocked_before_b);
    EXPECT_EQ(follow_ups_before_b, 0u);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[GPT ERROR] Initial prompt generation failed: "));
    EXPECT_EQ(pictured(), (Strings{"Q1"}));
    EXPECT_EQ(handler->prompts(), (Strings{"Q1\n"}));
    EXPECT_FALSE(handler->generation_blocked());
}

TEST_F(PromptHandlerTest, FailedPictureBlocksTheSongUntilTheNext)
{
    images.fail_always(Text2ImgStandIn::Fault::Status, 502);
    make("local", {{0, kSongA}, {3, kSongB}});
    Strings prompts_before_b, queue_before_b;
    size_t requests_before_b = 0, follow_ups_before_b = 0;
    clock->on_tick([&](double t) {
        if (t == 3) {
            prompts_before_b = handler->prompts();
            queue_before_b = handler->workingPrompts();
            requests_before_b = images.generation_count();
            follow_ups_before_b = chat.texts(ChatKind::FollowUp).size();
            images.clear_faults();
        }
    });
    LogCapture log;
    run_for(4);

    EXPECT_EQ(prompts_before_b, (Strings{kImageServerTrouble}));
    EXPECT_EQ(queue_before_b, (Strings{"P2", "P3"}));
    EXPECT_EQ(requests_before_b, 3u); // one prompt, three attempts
    EXPECT_EQ(follow_ups_before_b, 0u);
    EXPECT_EQ(image_clock->sleeps(), (std::vector<double>{1, 2, 4}));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "[GEN ERROR] Image generation failed \xE2\x80\x94 model may be down"));
    // The next song starts afresh.
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n"}));
    EXPECT_EQ(handler->GeneratedList().size(), 1u);
}

TEST_F(PromptHandlerTest, SeparatorEntryFromTheFirstBatchBlocksWithoutARequest)
{
    chat.set(ChatKind::FirstBatch, std::string("P1\n---\nP2"));
    make("spotify", {{0, kSongA}});
    run_for(4);
    EXPECT_EQ(pictured(), (Strings{"P1"}));
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", kImageServerTrouble}));
    EXPECT_EQ(handler->workingPrompts(), (Strings{"P2"}));
    EXPECT_TRUE(handler->generation_blocked());
    EXPECT_TRUE(chat.texts(ChatKind::FollowUp).empty());
}

TEST_F(PromptHandlerTest, SpotifySeekBackStartsTheSongOver)
{
    chat.set(ChatKind::FollowUp, std::string());
    make("spotify", {{0, kSongA, 10}, {3, kSongA, 40}, {5, kSongA, 2}});
    Strings prompts_after_forward_seek;
    clock->on_tick([&](double t) {
        if (t == 5)
            prompts_after_forward_seek = handler->prompts();
    });
    LogCapture log;
    run_for(8);

    EXPECT_EQ(prompts_after_forward_seek, (Strings{"P1\n", "P2\n", "P3\n"}));
    EXPECT_EQ(count_lines(log, "Detected repeat or manual restart \xE2\x80\x94 clearing prompt state."), 1u);
    // The restart clears the history and runs the song switch again: a new
    // first batch, and pictures for the rest of the song.
    EXPECT_EQ(count_lines(log, "New song detected: Song A by Artist A"), 2u);
    EXPECT_EQ(chat.texts(ChatKind::FirstBatch).size(), 2u);
    EXPECT_EQ(pictured(), (Strings{"P1", "P2", "P3", "P1", "P2", "P3"}));
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", "P2\n", "P3\n"}));
    const Strings issued = images.issued_addresses();
    ASSERT_EQ(issued.size(), 6u);
    EXPECT_EQ(handler->GeneratedList(), Strings(issued.begin() + 3, issued.end()));
    EXPECT_EQ(chat.texts(ChatKind::ResetNote)[1],
              "The previous song 'Song A' has ended. Reset your context. The new active song is 'Song A' by "
              "Artist A. From now on, only consider the new song.");
}

TEST_F(PromptHandlerTest, PausedSpotifyTrackKeepsHistoryAndQueue)
{
    chat.set(ChatKind::FirstBatch, std::string("P1\nP2\nP3\nP4\nP5"));
    // Paused from the first second on: the same position in every iteration.
    make("spotify", {{0, kSongA, 10}, {1, kSongA, 11, 200, true}});
    LogCapture log;
    run_for(4);
    EXPECT_EQ(count_lines(log, "Detected repeat or manual restart \xE2\x80\x94 clearing prompt state."), 0u);
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", "P2\n", "P3\n", "P4\n"}));
    EXPECT_EQ(handler->workingPrompts(), (Strings{"P5"}));
}

TEST_F(PromptHandlerTest, SeekBackCountsOnSpotifyOnly)
{
    chat.set(ChatKind::FollowUp, std::string());
    make("apple", {{0, kSongA, 10}, {3, kSongA, 2}});
    run_for(5);
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", "P2\n", "P3\n"}));
}

TEST_F(PromptHandlerTest, AppleSongLongerThanNineHundredSecondsStopsTheSession)
{
    chat.set(ChatKind::FollowUp, std::string());
    make("apple", {{0, kSongA}});
    clock->on_tick([&](double t) {
        if (t == 3)
            clock->advance(896); // the next iterations run at 899, 900 and 901 s
    });
    run_for(5000);
    EXPECT_EQ(session.stops.load(), 1);
    EXPECT_FALSE(handler->running());
    EXPECT_EQ(clock->ticks(), 6); // the iteration at 901 s is the last
    EXPECT_TRUE(handler->prompts().empty());
}

TEST_F(PromptHandlerTest, SpotifyIgnoresTheNineHundredSecondRule)
{
    chat.set(ChatKind::FollowUp, std::string());
    make("spotify", {{0, kSongA}});
    clock->on_tick([&](double t) {
        if (t == 2)
            clock->advance(2000);
    });
    run_for(2005);
    EXPECT_EQ(session.stops.load(), 0);
    EXPECT_EQ(clock->ticks(), 5);
}

TEST_F(PromptHandlerTest, EachFeedbackChangeMakesANewDirective)
{
    chat.set(ChatKind::FirstBatch, std::string("P1"));
    chat.set(ChatKind::FollowUp, std::string());
    chat.set(ChatKind::Directive, fakes::ScriptedChat::Answer([](const std::string& text) {
                 const auto start = text.find("### User Feedback ###\n") + 22;
                 return std::optional<std::string>("  directive for " + text.substr(start, text.find('\n', start) - start) + "  ");
             }));
    make("spotify", {{0, kSongA}});
    clock->on_tick([&](double t) {
        if (t == 1)
            feedback->submit("make it blue");
        if (t == 2)
            feedback->submit("add rain");
        if (t == 3)
            feedback->submit("it's night");
        if (t == 5)
            feedback->clear();
    });
    LogCapture log;
    run_for(7);

    Strings lists;
    for (const auto& text : chat.texts(ChatKind::Directive)) {
        const auto start = text.find("### User Feedback ###\n") + 22;
        const std::string line = text.substr(start, text.find('\n', start) - start);
        if (!line.empty() && line[0] == '[')
            lists.push_back(line);
    }
    EXPECT_EQ(lists, (Strings{"['make it blue']", "['make it blue', 'add rain']",
                              "['make it blue', 'add rain', \"it's night\"]", "[]"}));
    EXPECT_EQ(handler->metadata().Feedback_Prompt, "directive for []");
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Prompted feedback: ['make it blue', 'add rain']"));
    // A follow-up after the first submission carries the directive.
    bool carried = false;
    for (const auto& text : chat.texts(ChatKind::FollowUp))
        carried = carried || contains(text, "User Feedback:\ndirective for ['make it blue']\n");
    EXPECT_TRUE(carried);
}

TEST_F(PromptHandlerTest, SongChangeSeenWhileProcessingClearsAndWaitsForTheSwitch)
{
    make("spotify", {{0, kSongA}, {2, kSongB}});
    source->force_call(4, kSongB); // the check before the second picture
    Strings prompts_at_2, queue_at_2;
    clock->on_tick([&](double t) {
        if (t == 2) {
            prompts_at_2 = handler->prompts();
            queue_at_2 = handler->workingPrompts();
        }
    });
    LogCapture log;
    run_for(3);
    EXPECT_EQ(count_lines(log, "Song changed while processing prompts. Exiting."), 1u);
    EXPECT_TRUE(prompts_at_2.empty());
    EXPECT_TRUE(queue_at_2.empty());
    EXPECT_EQ(pictured(), (Strings{"P1", "P1"}));
    EXPECT_EQ(handler->prev_song_id(), std::optional<std::string>("id-b"));
}

TEST_F(PromptHandlerTest, FailingSourceCostsOneIteration)
{
    make("spotify", {{0, kSongA}});
    source->throw_on_call(1);
    LogCapture log;
    run_for(2);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Unexpected error in prompt loop: source fell over"));
    EXPECT_EQ(pictured(), (Strings{"P1"}));
}

TEST_F(PromptHandlerTest, IncompleteMetadataGivesNoPicturesForTheSong)
{
    chat.set(ChatKind::Mood, std::optional<std::string>());
    make("spotify", {{0, kSongA}});
    LogCapture log;
    run_for(3);
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Missing required metadata fields for prompt generation."));
    EXPECT_TRUE(chat.texts(ChatKind::FirstBatch).empty());
    EXPECT_TRUE(chat.texts(ChatKind::FollowUp).empty());
    EXPECT_EQ(images.generation_count(), 0u);
    EXPECT_TRUE(handler->prompts().empty());
}

TEST_F(PromptHandlerTest, StartAfterStopOnTheSameSongStartsItOver)
{
    chat.set(ChatKind::FollowUp, std::string());
    make("local", {{0, kSongA}});
    run_for(1);
    handler->stop();
    handler->clear_data();
    EXPECT_FALSE(handler->running());
    EXPECT_EQ(handler->prev_song_id(), std::optional<std::string>("id-a"));
    handler->start();
    LogCapture log;
    clock->stop_after(4);
    handler->prompt();
    handler->wait_for_follow_ups(10);

    // The same song plays: the new run switches to it again and makes its pictures.
    EXPECT_EQ(count_lines(log, "New song detected: Song A by Artist A"), 1u);
    EXPECT_EQ(chat.texts(ChatKind::ResetNote).size(), 2u);
    EXPECT_EQ(pictured(), (Strings{"P1", "P1", "P2", "P3"}));
    EXPECT_EQ(handler->prompts(), (Strings{"P1\n", "P2\n", "P3\n"}));
    EXPECT_EQ(count_lines(log, "Missing required metadata or prompt context for follow-up generation."), 0u);
}

// Stop clears the lists from the GUI thread while the loop may be inside an
// image request: what that request brings back, a picture or a failure,
// belongs to the cleared lists and is dropped.
TEST_F(PromptHandlerTest, PictureThatComesBackAfterStopIsDropped)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the request fails" : "the picture comes");
        images.clear_requests();
        images.clear_faults();
        if (fails)
            images.fail_always(Text2ImgStandIn::Fault::Status, 502);
        images.set_latency_ms(300);
        make("spotify", {{0, kSongA}});
        std::thread gui([&] {
            ASSERT_TRUE(eventually([&] { return images.generation_count() >= 1; }));
            handler->stop();
            handler->clear_data();
        });
        LogCapture log;
        run_for(3);
        gui.join();

        EXPECT_TRUE(handler->GeneratedList().empty());
        EXPECT_TRUE(handler->prompts().empty());
        EXPECT_FALSE(handler->generation_blocked());
        EXPECT_TRUE(log.contains(Log::Channel::Stdout, "Dropped a picture made for lists that were cleared meanwhile."));
        images.set_latency_ms(0);
        handler->wait_for_follow_ups(10);
    }
}

} // namespace
