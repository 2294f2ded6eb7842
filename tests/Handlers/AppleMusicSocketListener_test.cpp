#include "AppleListenerRig.h"

namespace {

TEST_F(ListenerTest, NothingBeforeTheFirstMessage)
{
    EXPECT_EQ(listener.find_current_song(), std::nullopt);
    EXPECT_EQ(listener.get_time_context(), context(0, 0));
    EXPECT_EQ(listener.get_local_seconds(), 0);
}

TEST_F(ListenerTest, NowPlayingSetsLatestAndTheClock)
{
    send({now_playing(" abc ", 30500, 180000, "Song", "Band", "Record")});

    const std::map<std::string, std::string> expected{
        {"id", "abc"}, {"name", "Song"}, {"artist", "Band"}, {"album", "Record"}};
    EXPECT_EQ(listener.find_current_song(), expected);
    EXPECT_EQ(listener.get_local_seconds(), 30);
    EXPECT_EQ(listener.get_time_context(), context(30, 180));
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "INFO: New track! Reset timer to 30s for Song \u2014 Band"));
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "INFO: [Apple] Song \u2014 Band (Record) "));

    ASSERT_TRUE(listener.run_ticks_for_testing(5));
    EXPECT_EQ(listener.get_time_context(), context(35, 180));
    const auto snapshot = listener.snapshot();
    ASSERT_TRUE(snapshot.latest);
    EXPECT_EQ(snapshot.latest->position_ms, 35000);
    EXPECT_EQ(snapshot.clock_track_id, std::optional<std::string>("abc"));
}

TEST_F(ListenerTest, SameTrackResyncsForwardsAndBackwards)
{
    send({now_playing("abc", 30500, 180000), now_playing("abc", 10000, 180000)});
    EXPECT_EQ(listener.get_local_seconds(), 10);
    send({now_playing("abc", 95000, 180000)});
    EXPECT_EQ(listener.get_local_seconds(), 95);

    int new_track_lines = 0;
    for (const auto& line : log.diagnostic_lines())
        new_track_lines += line.find("New track!") != std::string::npos;
    EXPECT_EQ(new_track_lines, 1);
}

TEST_F(ListenerTest, ClockStopsAtTheEndOfTheTrack)
{
    send({now_playing("abc", 179000, 180000)});
    ASSERT_TRUE(listener.run_ticks_for_testing(1));
    EXPECT_EQ(listener.get_local_seconds(), 180);
    ASSERT_TRUE(listener.run_ticks_for_testing(3));
    EXPECT_EQ(listener.get_local_seconds(), 180);
    EXPECT_EQ(listener.get_time_context(), context(180, 180));
    EXPECT_EQ(listener.snapshot().latest->position_ms, 180000);
}

TEST_F(ListenerTest, UnknownLengthLetsTheClockGrow)
{
    send({now_playing("abc", 2000, 0)});
    ASSERT_TRUE(listener.run_ticks_for_testing(500));
    EXPECT_EQ(listener.get_time_context(), context(502, 0));
    EXPECT_EQ(listener.snapshot().latest->position_ms, 502000);
}

TEST_F(ListenerTest, BadMessageClosesItsConnectionOnly)
{
    send({now_playing("abc", 30000, 180000)});

    for (const std::string bad : {"not json", "[1,2]", R"({"type":"nowPlaying","id":7})",
                                  R"({"type":"nowPlaying","id":"q","position_ms":"soon"})"}) {
        log.clear();
        const WsClientRun run = run_ws_client(port, {bad, now_playing("later", 1000, 2000)}, {}, false);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        const json closed = run.first("close");
        EXPECT_EQ(closed.value("by", ""), "server") << bad;
        EXPECT_EQ(closed.value("code", 0), 1007) << bad;
        EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "ERROR: [AppleMusicSocketListener] WS error: ")) << bad;
        // Neither the bad message nor the one after it on that connection counted.
        EXPECT_EQ(listener.find_current_song()->at("id"), "abc");
        EXPECT_EQ(listener.get_local_seconds(), 30);
    }

    send({now_playing("def", 5000, 100000)});
    EXPECT_EQ(listener.find_current_song()->at("id"), "def");
}

// A text frame from the client whose header announces `length` payload bytes,
// masked as a client must, followed by only a few of them.
std::string announced_frame(unsigned long long length)
{
    std::string hex = "81ff"; // FIN + text; masked, 64-bit length follows
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", length);
    hex += digits;
    hex += "00000000"; // mask
    hex += "7b22747970";  // the first bytes of the payload
    return hex;
}

TEST_F(ListenerTest, OversizedFrameClosesItsConnectionAtOnce)
{
    send({now_playing("abc", 30000, 180000)});

    // 1000 MiB announced: the server must not wait to buffer it.
    const WsClientRun run =
        run_ws_plan(port, {{"raw", {announced_frame(1000ull << 20)}}, {"close", false}, {"timeout_ms", 8000}});
    ASSERT_TRUE(run.failure.empty()) << run.failure << testing::PrintToString(run.events);
    ASSERT_TRUE(run.saw("open"));
    EXPECT_EQ(run.first("close").value("by", ""), "server");
    EXPECT_EQ(run.first("close").value("code", 0), 1009); // too big

    // A whole message over the limit in one frame, too.
    const WsClientRun big = run_ws_client(port, {now_playing("big", 1000, 2000, std::string(90 * 1024, 'x'))}, {},
                                          false);
    ASSERT_TRUE(big.failure.empty()) << big.failure;
    EXPECT_EQ(big.first("close").value("code", 0), 1009);

    EXPECT_EQ(listener.find_current_song()->at("id"), "abc");
    send({now_playing("def", 5000, 100000)});
    EXPECT_EQ(listener.find_current_song()->at("id"), "def");
}

TEST_F(ListenerTest, ControlCharactersInNamesAreEscapedInTheLog)
{
    send({now_playing("abc", 30000, 180000, "Song\nINFO: forged line", "Band\x1b[31m\r", "Album\t\u0085\u2028")});

    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "INFO: New track! Reset timer to 30s for Song\\nINFO: forged line \u2014 Band\\x1b[31m\\r"));
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "INFO: [Apple] Song\\nINFO: forged line \u2014 Band\\x1b[31m\\r (Album\\t\\u0085\\u2028) 30s/180s"));
    for (const auto& line : log.diagnostic_lines())
        for (const unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << line;
    // The names themselves are kept as the page sent them.
    EXPECT_EQ(listener.find_current_song()->at("name"), "Song\nINFO: forged line");
}

TEST_F(ListenerTest, BrowserPagesOfOtherSitesAreRefusedAtTheHandshake)
{
    EnvGuard env;
    env.set("LUMETTO_PRODUCT_SITE_URL", "https://www.lumetto.example/");

    for (const std::string origin : {"https://evil.example", "null", "https://www.lumetto.example.evil.test",
                                     "http://www.lumetto.example"}) {
        const WsClientRun run = run_ws_client(port, {now_playing("evil", 1000, 2000)}, origin);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        EXPECT_FALSE(run.saw("open")) << origin;
        EXPECT_EQ(run.first("unexpected-response").value("status", 0), 403) << origin;
    }
    EXPECT_EQ(listener.find_current_song(), std::nullopt);

    for (const std::string origin : {"https://www.lumetto.example", "http://localhost:5173", "http://127.0.0.1:8750"}) {
        const WsClientRun run = run_ws_client(port, {now_playing(origin, 1000, 2000)}, origin);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        EXPECT_TRUE(run.saw("open")) << origin;
        EXPECT_EQ(listener.find_current_song()->at("id"), origin);
    }
}

TEST(ListenerOrigins, ProductSiteAndLocalPagesOnly)
{
    EnvGuard env;
    env.set("LUMETTO_PRODUCT_SITE_URL", "https://Lumetto.example");
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"https://lumetto.example", true},
        {"https://LUMETTO.example:443", true},
        {"https://lumetto.example:8443", false},
        {"http://lumetto.example", false},
        {"https://sub.lumetto.example", false},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1:8750", true},
        {"http://[::1]:8080", true},
        {"file://", true},
        {"null", false},
        {"https://evil.example", false},
        {"chrome-extension://abcdef", false},
        {"http://user@localhost", false},
    };
    for (const auto& [origin, allowed] : cases)
        EXPECT_EQ(AppleMusicSocketListener::origin_allowed(QString::fromLatin1(origin)), allowed) << origin;
}

TEST(ListenerLifecycle, StartTwiceStartsOneServer)
{
    LogCapture log;
    const int port = free_local_port();
    AppleMusicSocketListener listener(port, 0);
    listener.start();
    listener.start();
    EXPECT_TRUE(listener.wait_until_listening(5000));
    int started = 0;
    for (const auto& line : log.diagnostic_lines())
        started += line == "INFO: AppleMusicSocketListener started on port " + std::to_string(port);
    EXPECT_EQ(started, 1);
}

TEST(ListenerLifecycle, TakenPortEndsTheServerThreadAndKeepsTheFlag)
{
    LogCapture log;
    const int port = free_local_port();
    AppleMusicSocketListener first(port, 0);
    first.start();
    ASSERT_TRUE(first.wait_until_listening(5000));

    AppleMusicSocketListener second(port, 0);
    second.start();
    EXPECT_FALSE(second.wait_until_listening(5000));
    EXPECT_TRUE(second.wait_until_finished(5000));
    EXPECT_TRUE(second.is_running());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "INFO: AppleMusicSocketListener started on port " +
                                                           std::to_string(port)));
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "ERROR: [AppleMusicSocketListener] Cannot listen on 127.0.0.1:" + std::to_string(port)));

    // start does nothing while the flag stays set.
    log.clear();
    second.start();
    EXPECT_FALSE(log.contains("started on port"));

    const WsClientRun run = run_ws_client(port, {now_playing("abc", 1000, 2000)});
    ASSERT_TRUE(run.saw("open"));
    EXPECT_EQ(first.find_current_song()->at("id"), "abc");
    EXPECT_EQ(second.find_current_song(), std::nullopt);
}

TEST(ListenerLifecycle, StopFromAnotherThreadReturnsAtOnceAndARestartServesAgain)
{
    const int port = free_local_port();
    AppleMusicSocketListener listener(port, 0);
    listener.start();
    ASSERT_TRUE(listener.wait_until_listening(5000));

    std::thread([&listener] { listener.stop(); }).join();
    EXPECT_FALSE(listener.is_running());
    EXPECT_TRUE(listener.wait_until_finished(5000));
    EXPECT_FALSE(listener.run_ticks_for_testing(1));
    EXPECT_FALSE(run_ws_client(port, {}).saw("open"));

    listener.start();
    ASSERT_TRUE(listener.wait_until_listening(5000));
    const WsClientRun run = run_ws_client(port, {now_playing("again", 3000, 9000)});
    EXPECT_TRUE(run.saw("open"));
    EXPECT_EQ(listener.get_local_seconds(), 3);
}

TEST(ListenerLifecycle, StopBeforeTheLoopRunsStillEndsTheThread)
{
    AppleMusicSocketListener listener(free_local_port(), 0);
    listener.start();
    listener.stop();
    EXPECT_TRUE(listener.wait_until_finished(5000));
}

TEST(ListenerTicker, AdvancesTheClockOnItsOwn)
{
    const int port = free_local_port();
    AppleMusicSocketListener listener(port, 10);
    listener.start();
    ASSERT_TRUE(listener.wait_until_listening(5000));
    ASSERT_TRUE(run_ws_client(port, {now_playing("abc", 1000, 600000)}).saw("open"));

    QElapsedTimer waited;
    waited.start();
    while (listener.get_local_seconds() < 4 && waited.elapsed() < 10000)
        QThread::msleep(5);
    EXPECT_GE(listener.get_local_seconds(), 4);
    listener.stop();
    EXPECT_TRUE(listener.wait_until_finished(5000));
    const long long stopped_at = listener.get_local_seconds();
    QThread::msleep(50);
    EXPECT_EQ(listener.get_local_seconds(), stopped_at);
}

} // namespace
