#pragma once

// Runs the `ws`-based WebSocket client (tests/Handlers/ws_client.js) with Node
// and returns what it saw, one JSON object per event.

#include "StackPorts.h"

#include <QProcess>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct WsClientRun {
    std::vector<nlohmann::json> events;
    std::string failure; // why the client could not be run

    bool saw(const std::string& event) const
    {
        for (const auto& e : events)
            if (e.value("event", "") == event)
                return true;
        return false;
    }
    nlohmann::json first(const std::string& event) const
    {
        for (const auto& e : events)
            if (e.value("event", "") == event)
                return e;
        return nullptr;
    }
    std::vector<nlohmann::json> all(const std::string& event) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& e : events)
            if (e.value("event", "") == event)
                found.push_back(e);
        return found;
    }
};

// Starts the client with a whole plan (see ws_client.js) and returns at once;
// `url` and `timeout_ms` are filled in when the plan has none.
inline void start_ws_plan(QProcess& node, int port, nlohmann::json plan)
{
    if (!plan.contains("url"))
        plan["url"] = "ws://127.0.0.1:" + std::to_string(port);
    if (!plan.contains("timeout_ms"))
        plan["timeout_ms"] = 10000;
    node.setProcessChannelMode(QProcess::SeparateChannels);
    node.start(QStringLiteral("node"), {QStringLiteral(LUMETTO_TEST_SOURCE_DIR "/Handlers/ws_client.js"),
                                         QString::fromStdString(plan.dump())});
}

// Waits for a client started with start_ws_plan and returns what it saw.
inline WsClientRun finish_ws_plan(QProcess& node)
{
    WsClientRun run;
    if (!node.waitForFinished(20000)) {
        node.kill();
        node.waitForFinished(2000);
        run.failure = "the client did not finish";
        return run;
    }
    for (const QByteArray& line : node.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        run.events.push_back(nlohmann::json::parse(line.toStdString(), nullptr, false));
    }
    if (node.exitCode() != 0)
        run.failure = "exit " + std::to_string(node.exitCode()) + ": " + node.readAllStandardError().toStdString();
    return run;
}

// Runs the client with a whole plan to its end.
inline WsClientRun run_ws_plan(int port, nlohmann::json plan)
{
    QProcess node;
    start_ws_plan(node, port, std::move(plan));
    return finish_ws_plan(node);
}

inline WsClientRun run_ws_client(int port, const std::vector<std::string>& messages, const std::string& origin = {},
                                 bool close = true)
{
    nlohmann::json plan = {{"messages", messages}, {"close", close}};
    if (!origin.empty())
        plan["origin"] = origin;
    return run_ws_plan(port, std::move(plan));
}

// A port that was free a moment ago.
inline int free_local_port() { return StackPorts::free_port(); }
