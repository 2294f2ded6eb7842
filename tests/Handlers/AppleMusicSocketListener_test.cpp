#include "Handlers/AppleMusicSocketListener.h"

#include "Core/ManualTimeSource.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <thread>

using nlohmann::json;

namespace {

using TimeContext = std::map<std::string, int>;
TimeContext context(int elapsed, int length) { return {{"elapsed_time", elapsed}, {"song_length", length}}; }

std::string now_playing(const std::string& id, long long position_ms, long long duration_ms,
                        const std::string& name = "Song", const std::string& artist = "Artist",
                        const std::string& album = "Album")
{
    return json{{"type", "nowPlaying"}, {"id", id},
                {"name", name},         {"artist", artist},
                {"album", album},       {"position_ms", position_ms},
                {"duration_ms", duration_ms}}
        .dump();
}

// A started listener on a free port, without the automatic ticker: the tests
// drive its clock tick by tick.
class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() : port(free_local_port()), listener(port, 0)
    {
        listener.start();
        EXPECT_TRUE(listener.wait_until_listening(5000));
    }

    void send(const std::vector<std::string>& messages)
    {
        const WsClientRun run = run_ws_client(port, messages);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        ASSERT_TRUE(run.saw("open"));
        ASSERT_EQ(run.first("close").value("by", ""), "client");
    }

    LogCapture log;
    int port;
    AppleMusicSocketListener listener;
};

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

TEST_F(ListenerTest, ConnectionsPerClientAreBounded)
{
    // Twelve pages at once: the first eight are served, the others closed.
    const WsClientRun run = run_ws_plan(port, {{"connections", 12}, {"hold_ms", 1500}, {"messages", {now_playing("abc", 30000, 180000)}}});
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    int refused = 0;
    int served = 0;
    for (const json& close : run.all("close")) {
        if (close.value("by", "") == "server") {
            EXPECT_EQ(close.value("code", 0), 1008);
            ++refused;
        } else {
            ++served;
        }
    }
    EXPECT_EQ(served, 8);
    EXPECT_EQ(refused, 4);
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "WARNING: [AppleMusicSocketListener] Refused a connection: too many open from 127.0.0.1"));
    EXPECT_EQ(listener.find_current_song()->at("id"), "abc");

    // Closed connections give their places back.
    const WsClientRun later = run_ws_plan(port, {{"connections", 8}, {"hold_ms", 500}, {"messages", {now_playing("def", 1000, 2000)}}});
    ASSERT_TRUE(later.failure.empty()) << later.failure;
    for (const json& close : later.all("close"))
        EXPECT_EQ(close.value("by", ""), "client");
    EXPECT_EQ(later.all("close").size(), 8u);
}

// All local pages share the address 127.0.0.1, so connections left open by
// closed tabs or another program could fill the places of the player page.
// The listener's clock is a manual one here, moved on by the test.
class IdleListenerTest : public ::testing::Test {
protected:
    IdleListenerTest() : port(free_local_port()), listener(port, 0)
    {
        listener.set_time_source(clock);
        listener.start();
        EXPECT_TRUE(listener.wait_until_listening(5000));
    }
    ~IdleListenerTest() override
    {
        listener.stop();
        listener.wait_until_finished(5000);
    }

    // `count` connections that stay open until the server closes them; when
    // `hold_ms` is given, each sends `messages` after that long (real time).
    void hold_open(QProcess& node, int count, const std::vector<std::string>& messages = {}, int hold_ms = 0)
    {
        start_ws_plan(node, port, {{"connections", count}, {"messages", messages}, {"hold_ms", hold_ms},
                                   {"close", false}, {"timeout_ms", 15000}});
        ASSERT_TRUE(node.waitForStarted(10000));
    }
    bool open_connections_become(int count)
    {
        QElapsedTimer waited;
        waited.start();
        while (listener.open_connections() != count && waited.elapsed() < 10000)
            QThread::msleep(5);
        return listener.open_connections() == count;
    }
    static int closed_by_the_server(const WsClientRun& run, int code)
    {
        int closed = 0;
        for (const json& close : run.all("close"))
            closed += close.value("by", "") == "server" && close.value("code", 0) == code;
        return closed;
    }

    LogCapture log;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    int port;
    AppleMusicSocketListener listener;
};

TEST_F(IdleListenerTest, ConnectionsSilentForMoreThanAMinuteAreClosed)
{
    QProcess silent;
    hold_open(silent, 2);
    ASSERT_TRUE(open_connections_become(2));
    QProcess talking; // sends its report a second and a half after it opened
    hold_open(talking, 1, {now_playing("talking", 1000, 200000)}, 1500);
    ASSERT_TRUE(open_connections_become(3));

    clock->advance(40);
    QElapsedTimer waited;
    waited.start();
    while (!listener.find_current_song() && waited.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_TRUE(listener.find_current_song());

    // A minute and a second after the silent ones opened, 21 s after the report.
    clock->advance(21);
    ASSERT_TRUE(open_connections_become(1));
    const WsClientRun silent_run = finish_ws_plan(silent);
    ASSERT_TRUE(silent_run.failure.empty()) << silent_run.failure;
    EXPECT_EQ(closed_by_the_server(silent_run, 1000), 2);
    EXPECT_FALSE(talking.waitForFinished(200)) << "the talking connection was closed too";
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic,
                             "INFO: [AppleMusicSocketListener] Closed a connection from 127.0.0.1 silent for more "
                             "than 60 s"));

    clock->advance(40);
    ASSERT_TRUE(open_connections_become(0));
    const WsClientRun talking_run = finish_ws_plan(talking);
    ASSERT_TRUE(talking_run.failure.empty()) << talking_run.failure;
    EXPECT_EQ(closed_by_the_server(talking_run, 1000), 1);
}

TEST_F(IdleListenerTest, AtTheLimitTheConnectionSilentLongestMakesRoom)
{
    QProcess oldest;
    hold_open(oldest, 1);
    ASSERT_TRUE(open_connections_become(1));
    clock->advance(30);
    QProcess others;
    hold_open(others, 7);
    ASSERT_TRUE(open_connections_become(8));
    clock->advance(15);

    // The player page gets in, and the connection silent longest went for it.
    const WsClientRun page = run_ws_client(port, {now_playing("page", 1000, 200000)});
    ASSERT_TRUE(page.failure.empty()) << page.failure;
    EXPECT_TRUE(page.saw("open"));
    ASSERT_TRUE(listener.find_current_song());
    EXPECT_EQ(listener.find_current_song()->at("id"), "page");
    const WsClientRun oldest_run = finish_ws_plan(oldest);
    ASSERT_TRUE(oldest_run.failure.empty()) << oldest_run.failure;
    EXPECT_EQ(closed_by_the_server(oldest_run, 1000), 1);
    EXPECT_TRUE(open_connections_become(7));
    EXPECT_FALSE(others.waitForFinished(200)) << "more than one connection made room";

    listener.stop();
    const WsClientRun others_run = finish_ws_plan(others);
    EXPECT_EQ(closed_by_the_server(others_run, 1000), 0);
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
