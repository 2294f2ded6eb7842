#include "Authcation/SpotifyPortCleanup.h"

#include "Core/Env.h"
#include "Core/Log.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace {

#ifndef Q_OS_WIN
// A whole decimal process id, or 0.
qint64 parse_pid(const std::string& entry)
{
    if (entry.empty() || entry.size() > 10)
        return 0;
    qint64 pid = 0;
    for (const char c : entry) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid <= 0x7fffffff ? pid : 0;
}

// The processes in `lsof -Fpn` output that listen on `port` of 127.0.0.1 or
// of the wildcard address (IPv4 or IPv6): those, and only those, keep the
// redirect listener from binding 127.0.0.1. A listener on another address is
// some other program's business. In order, each once.
std::vector<qint64> loopback_listeners(const std::string& lsof_output, int port)
{
    const std::string suffix = ":" + std::to_string(port);
    const std::set<std::string> blocking = {"127.0.0.1" + suffix, "*" + suffix, "0.0.0.0" + suffix, "[::]" + suffix};
    std::vector<qint64> pids;
    qint64 pid = 0;
    std::istringstream lines(lsof_output);
    for (std::string line; std::getline(lines, line);) {
        line = trim_copy(line);
        if (line.empty())
            continue;
        if (line[0] == 'p') {
            pid = parse_pid(line.substr(1));
        } else if (line[0] == 'n' && pid != 0 && blocking.count(line.substr(1)) &&
                   std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Listeners only, with numeric names, one field per line: "p<pid>" and then
// "n<address>:<port>" for each of its sockets. Nothing, with a printed line,
// when lsof cannot run.
std::optional<std::string> lsof_listeners(int port, const std::string& failed)
{
    QProcess lsof;
    lsof.start("lsof", {"-nP", QString("-iTCP:%1").arg(port), "-sTCP:LISTEN", "-Fpn"});
    if (!lsof.waitForStarted(10000)) {
        Log::print(failed + lsof.errorString().toStdString());
        return std::nullopt;
    }
    if (!lsof.waitForFinished(30000)) {
        lsof.kill();
        lsof.waitForFinished(1000);
        Log::print(failed + "lsof did not finish");
        return std::nullopt;
    }
    const std::string output = trim_copy(lsof.readAllStandardOutput().toStdString());
    lsof.readAllStandardError();
    return output;
}

enum class KillOutcome { Killed, Refused, NotStarted };

KillOutcome kill_process(qint64 pid, int port, const std::string& failed)
{
    QProcess kill;
    kill.start("kill", {"-9", QString::number(pid)});
    if (!kill.waitForStarted(10000)) {
        Log::print(failed + kill.errorString().toStdString());
        return KillOutcome::NotStarted;
    }
    const bool ended = kill.waitForFinished(10000);
    if (!ended || kill.exitStatus() != QProcess::NormalExit || kill.exitCode() != 0) {
        const std::string said = trim_copy(kill.readAllStandardError().toStdString());
        Log::print("[PORT CLEANUP] Could not kill process " + std::to_string(pid) + " using port " +
                   std::to_string(port) + (said.empty() ? std::string() : ": " + said));
        return KillOutcome::Refused;
    }
    Log::print("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port " + std::to_string(port));
    return KillOutcome::Killed;
}
#endif

} // namespace

int SpotifyPortCleanup::redirect_port(const std::optional<std::string>& redirect_uri)
{
    if (!redirect_uri)
        return kDefaultRedirectPort;
    const QUrl url(QString::fromStdString(*redirect_uri), QUrl::StrictMode);
    const int port = url.isValid() ? url.port(-1) : -1;
    if (port > 0)
        return port;
    return url.isValid() && url.scheme() == QLatin1String("http") ? 80 : kDefaultRedirectPort;
}

int SpotifyPortCleanup::kill_port_holders(int port)
{
    const std::string failed = "[PORT CLEANUP] Failed to clean up port " + std::to_string(port) + ": ";
#ifdef Q_OS_WIN
    Log::print(failed + "lsof and kill are not available on this system");
    return 0;
#else
    const std::optional<std::string> output = lsof_listeners(port, failed);
    if (!output)
        return 0;
    const qint64 own_pid = QCoreApplication::applicationPid();
    int killed = 0;
    for (const qint64 pid : loopback_listeners(*output, port)) {
        if (pid == own_pid) {
            Log::print("[PORT CLEANUP] Skipped killing self (PID " + std::to_string(pid) + ")");
            continue;
        }
        const KillOutcome outcome = kill_process(pid, port, failed);
        if (outcome == KillOutcome::NotStarted)
            return killed;
        if (outcome == KillOutcome::Killed)
            ++killed;
    }
    return killed;
#endif
}
