#pragma once

// What the fuzz targets that run Qt servers share: the process's application
// object and a loopback port left free for the target's own listener.

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>

#include <memory>

// Made once per process; `name` stands as the program's name.
inline std::unique_ptr<QCoreApplication> make_fuzz_application(const char* name)
{
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

inline int free_loopback_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}
