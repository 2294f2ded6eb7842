#pragma once

// A started Apple Music listener on a free port, without the automatic
// ticker (the tests drive its clock tick by tick), fed by a real WebSocket
// client (node, tests/Handlers/ws_client.js).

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

using TimeContext = std::map<std::string, int>;
inline TimeContext context(int elapsed, int length) { return {{"elapsed_time", elapsed}, {"song_length", length}}; }

inline std::string now_playing(const std::string& id, long long position_ms, long long duration_ms,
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
