#include "AppleListenerRig.h"

namespace {

TEST_F(ListenerTest, DefaultsAndClamping)
{
    send({R"({"type":"nowPlaying","name":"","position_ms":-4000,"duration_ms":-1})"});
    const std::map<std::string, std::string> expected{
        {"id", ""}, {"name", "Unknown Song"}, {"artist", "Unknown Artist"}, {"album", "Unknown Album"}};
    EXPECT_EQ(listener.find_current_song(), expected);
    const auto latest = listener.snapshot().latest;
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->duration_ms, 0);
    EXPECT_EQ(latest->position_ms, 0);
    EXPECT_GT(latest->updated_at, 1.6e9);

    // A message without a track id gives the ticker nothing to count.
    ASSERT_TRUE(listener.run_ticks_for_testing(3));
    EXPECT_EQ(listener.get_local_seconds(), 0);

    // Whole numbers as the page may send them: fractions dropped, digit strings parsed.
    send({R"({"type":"nowPlaying","id":"x","position_ms":"42999","duration_ms":90000.9})"});
    EXPECT_EQ(listener.get_time_context(), context(42, 90));
}

TEST_F(ListenerTest, OtherMessagesChangeNothing)
{
    send({now_playing("abc", 30000, 180000)});
    send({R"({"type":"paused","id":"zzz","position_ms":1000})", R"({"id":"zzz"})", "", R"({"type":5})"});
    EXPECT_EQ(listener.find_current_song()->at("id"), "abc");
    EXPECT_EQ(listener.get_local_seconds(), 30);
}

// A bad message may be as large as the message limit: its error line quotes
// only the start of the value at fault, as the now-playing source's lines do.
TEST_F(ListenerTest, ABadMessageIsLoggedInShort)
{
    const std::string long_text(60000, 'x');
    struct Case {
        const char* name;
        std::string message;
        const char* quoted; // the start of the value at fault, as the line shows it
    };
    const Case cases[] = {
        {"a value of the wrong type", R"({"type":"nowPlaying","id":"a","name":[")" + long_text + R"("]})", "[\"xxxxxxx"},
        {"a string never closed", R"({"type":"nowPlaying","id":")" + long_text, "'\"xxxxxxx"},
        {"a control character in a string", R"({"type":"nowPlaying","id":")" + long_text + "\x01\"}", "'\"xxxxxxx"},
        {"a number too large", R"({"type":"nowPlaying","id":"a","position_ms":1)" + std::string(400, '0') + "}",
         "'10000000"},
    };
    for (const auto& [name, message, quoted] : cases) {
        SCOPED_TRACE(name);
        log.clear();
        const WsClientRun run = run_ws_client(port, {message}, {}, false);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        EXPECT_EQ(run.first("close").value("code", 0), 1007);
        std::vector<std::string> errors;
        for (const std::string& line : log.diagnostic_lines())
            if (line.rfind("ERROR: [AppleMusicSocketListener] WS error: ", 0) == 0)
                errors.push_back(line);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_LT(errors[0].size(), 300u) << errors[0].substr(0, 400);
        EXPECT_NE(errors[0].find(quoted), std::string::npos) << errors[0].substr(0, 400);
    }
}

TEST_F(ListenerTest, HugeNumbersAreClampedBeforeTheClockCounts)
{
    // The largest whole number the page could send, with and without a length.
    for (const long long duration : {0LL, 9223372036854775807LL}) {
        SCOPED_TRACE(duration);
        send({now_playing("huge" + std::to_string(duration), 9223372036854775807LL, duration)});
        const long long before = listener.get_local_seconds();
        ASSERT_TRUE(listener.run_ticks_for_testing(2));
        const auto snapshot = listener.snapshot();
        ASSERT_TRUE(snapshot.latest);
        EXPECT_GT(snapshot.clock_seconds, 0);
        EXPECT_GE(snapshot.latest->duration_ms, 0);
        EXPECT_GT(snapshot.latest->position_ms, 0);
        EXPECT_EQ(snapshot.latest->position_ms, snapshot.clock_seconds * 1000);
        if (duration == 0) {
            EXPECT_EQ(snapshot.clock_seconds, before + 2);
        }
        const auto time = listener.get_time_context();
        EXPECT_GT(time.at("elapsed_time"), 0);
        EXPECT_GE(time.at("song_length"), 0);
    }
}

} // namespace
