// The Spotify login's redirect listener on arbitrary requests: a login waits
// for the browser's redirect on a background thread, and each input arrives
// at its listener as the raw bytes of one connection. No crash, no undefined
// behaviour, and no input ends the login: none carries the login's own
// `state`, so the listener answers it and goes on waiting for the genuine
// redirect, as it must for a forged or stray request.

#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/Env.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

// Takes the consent page's address and does nothing with it: no browser comes back.
class NoBrowser : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl&) {}
};

struct Rig {
    std::unique_ptr<QCoreApplication> app;
    NoBrowser browser;
    std::unique_ptr<SpotifyPKCEAuth> auth;
    std::future<SpotifyAuthResult> login;
    int port = 0;

    Rig()
    {
        static int argc = 1;
        static char name[] = "spotify_callback_fuzz";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        char home[] = "/tmp/lumetto-fuzz-home-XXXXXX";
        Env::set("HOME", mkdtemp(home) ? home : "/tmp");
        Env::set("SPOTIFY_CLIENT_ID", "fuzz-client");
        Env::set("SPOTIFY_CLIENT_SECRET", "fuzz-secret");
        Env::set("SPOTIFY_REDIRECT_URL", "http://127.0.0.1:" + std::to_string(port) + "/callback");
        Env::set("SPOTIFY_ACCOUNTS_BASE_URL", "http://127.0.0.1:9");
        QDesktopServices::setUrlHandler("http", &browser, "open");
        auth = std::make_unique<SpotifyPKCEAuth>();
        auth->set_redirect_timeout_ms(24 * 3600 * 1000);
        login = std::async(std::launch::async, [this] { return auth->authenticate(); });
        // The browser's address is handed over on this thread's event loop.
        for (int i = 0; i < 200 && !listening(); ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!listening())
            std::abort();
    }

    bool listening() const
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        return connected;
    }
};

Rig& rig()
{
    static Rig* instance = new Rig();
    return *instance;
}

// One connection: the input, the end of what this side sends, then whatever
// the listener answers until it closes (or two seconds pass).
void deliver(int port, const uint8_t* data, size_t size)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int tries = 0;
    while (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Out of local ports for a moment is this side's trouble; a refusal
        // means the listener is gone, so the login ended.
        if (errno != EADDRNOTAVAIL || ++tries > 100)
            std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    char buffer[4096];
    while (true) {
        pollfd ready{s, POLLIN, 0};
        if (::poll(&ready, 1, 2000) <= 0 || ::recv(s, buffer, sizeof buffer, 0) <= 0)
            break;
    }
    // Closed with a reset, so this side keeps no port waiting out TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& r = rig();
    deliver(r.port, data, size);
    if (r.login.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        std::abort(); // some input ended the login
    return 0;
}

#include "spotify_callback_fuzz.moc"
