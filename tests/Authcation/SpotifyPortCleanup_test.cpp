#include "Authcation/SpotifyLoginRig.h"

#include "Core/Env.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace {

#ifndef _WIN32 // the port clean-up runs lsof and kill
std::string python3()
{
    if (QFile::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3").toStdString();
}

// A process of its own listening on `address`:`port` until it is killed.
class PortHolder {
public:
    PortHolder(const std::string& address, int port)
    {
        const bool v6 = address.find(':') != std::string::npos;
        process_.start(QString::fromStdString(python3()),
                       {"-c", QString::fromStdString("import socket, time\n"
                                                     "s = socket.socket(socket." +
                                                     std::string(v6 ? "AF_INET6" : "AF_INET") +
                                                     ")\n"
                                                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                     "s.bind(('" +
                                                     address + "', " + std::to_string(port) +
                                                     "))\n"
                                                     "s.listen()\n"
                                                     "print('ready', flush=True)\n"
                                                     "time.sleep(120)\n")});
        ready_ = process_.waitForReadyRead(10000) && process_.readAll().startsWith("ready");
    }
    ~PortHolder()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready() const { return ready_; }
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }
    bool killed_with_signal_9()
    {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(5000))
            return false;
        return process_.exitStatus() == QProcess::CrashExit && process_.exitCode() == 9;
    }

private:
    QProcess process_;
    bool ready_ = false;
};

int redirect_port_of(const std::string& redirect_uri)
{
    return QUrl(QString::fromStdString(redirect_uri)).port();
}

// The redirect port, taken by a listener on 127.0.0.1 or on the wildcard
// address, is cleaned up and the login runs once more.
TEST_F(SpotifyLoginTest, TakenRedirectPortIsCleanedUpAndRetried)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    const int port = redirect_port_of(redirect_uri);
    for (const std::string address : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        log.clear();
        PortHolder holder(address, port);
        ASSERT_TRUE(holder.ready());
        const qint64 pid = holder.pid();
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);

        EXPECT_TRUE(result.ok()) << result.error.message;
        EXPECT_TRUE(printed("[AUTH] Port " + std::to_string(port) + " already in use. Attempting auto-clean..."));
        EXPECT_TRUE(printed("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port " +
                            std::to_string(port)));
        EXPECT_TRUE(holder.killed_with_signal_9());
    }
}

TEST_F(SpotifyLoginTest, RedirectPortHeldByThisProcessIsNotFreed)
{
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, static_cast<quint16>(redirect_port_of(redirect_uri))));
    SpotifyPKCEAuth auth;

    const SpotifyAuthResult result = authenticate(auth);

    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
    EXPECT_NE(result.error.message.find("Please email **help@lumetto.test** to request temporary access."),
              std::string::npos);
    EXPECT_TRUE(printed("[PORT CLEANUP] Skipped killing self (PID " +
                        std::to_string(QCoreApplication::applicationPid()) + ")"));
    EXPECT_TRUE(own.isListening());
}

TEST_F(SpotifyLoginTest, CleanUpThatCannotKillSaysSo)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    const int port = redirect_port_of(redirect_uri);
    const std::string path = Env::value("PATH");
    struct Case {
        const char* name;
        std::function<std::string(TempDir&)> path; // the PATH to run with
        std::function<std::string(qint64 pid)> line;
    };
    const Case cases[] = {
        {"lsof cannot be started", [](TempDir& bin) { return bin.path(); },
         [port](qint64) { return "[PORT CLEANUP] Failed to clean up port " + std::to_string(port) + ": "; }},
        {"kill refuses",
         [&path](TempDir& bin) {
             const std::string kill = bin.write("kill", "#!/bin/sh\necho 'kill: Operation not permitted' >&2\nexit 1\n");
             QFile::setPermissions(QString::fromStdString(kill), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             return bin.path() + ":" + path;
         },
         [port](qint64 pid) {
             return "[PORT CLEANUP] Could not kill process " + std::to_string(pid) + " using port " +
                    std::to_string(port) + ": kill: Operation not permitted";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        PortHolder holder("127.0.0.1", port);
        ASSERT_TRUE(holder.ready());
        TempDir bin;
        env.set("PATH", c.path(bin));
        SpotifyPKCEAuth auth;

        const SpotifyAuthResult result = authenticate(auth);
        env.set("PATH", path);

        EXPECT_EQ(result.error.message, SpotifyPKCEAuth::trial_limited_message());
        EXPECT_TRUE(printed_starting(c.line(holder.pid()))) << testing::PrintToString(log.stdout_lines());
        EXPECT_FALSE(printed_starting("[PORT CLEANUP] Killed process"));
        EXPECT_EQ(holder.process().state(), QProcess::Running);
    }
}

// Programs that do not keep the redirect listener from binding 127.0.0.1
// are left alone: listeners on other addresses and mere clients of the port.
TEST(SpotifyPortCleanUp, LeavesOtherAddressesAndClientsAlone)
{
    ASSERT_FALSE(python3().empty()) << "python3 is needed to hold the port";
    LogCapture log;
    const int port = free_port();
    PortHolder other_loopback("127.0.0.2", port);
    PortHolder ipv6_loopback("::1", port);
    ASSERT_TRUE(other_loopback.ready());
    ASSERT_TRUE(ipv6_loopback.ready());
    QTcpSocket client;
    client.connectToHost(QHostAddress("127.0.0.2"), static_cast<quint16>(port));
    ASSERT_TRUE(client.waitForConnected(5000));

    SpotifyPKCEAuth::force_kill_port(port);

    EXPECT_EQ(other_loopback.process().state(), QProcess::Running);
    EXPECT_EQ(ipv6_loopback.process().state(), QProcess::Running);
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(log.contains("Killed"));
    EXPECT_TRUE(log.stdout_lines().empty()) << testing::PrintToString(log.stdout_lines());
}
#endif

} // namespace
