#include "AppleListenerRig.h"

namespace {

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

} // namespace
