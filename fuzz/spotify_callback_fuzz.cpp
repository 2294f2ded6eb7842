// The Spotify login's redirect listener on arbitrary requests: a login waits
// for the browser's redirect on a background thread, and each input arrives
// at its listener as the raw bytes of one connection. No crash, no undefined
// behaviour, and no input ends the login: none carries the login's own
// `state`, so the listener answers it and goes on waiting for the genuine
// redirect, as it must for a forged or stray request.

#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/Env.h"
#include "support/FuzzApplication.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
        app = make_fuzz_application("spotify_callback_fuzz");
        port = free_loopback_port();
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

// A connection to the listener. Running out of local ports for a moment, or
// a signal of the fuzzer's own timer, is this side's trouble and is tried
// again; a refusal means the listener is gone, so the login ended.
int connect_to(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int tries = 0; tries < 200; ++tries) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return s;
        const int error = errno;
        ::close(s);
        if (error != EADDRNOTAVAIL && error != EINTR) {
            std::fprintf(stderr, "cannot connect to the redirect listener: %s\n", std::strerror(error));
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "cannot connect to the redirect listener: no local port came free\n");
    std::abort();
}

// One connection: the input, then whatever the listener answers until it
// closes, or for a moment when the input is not a whole request. This side
// then ends the connection with a reset: it never closes first with a FIN,
// so it keeps no port waiting out TIME_WAIT, and neither does the listener.
void deliver(int port, const uint8_t* data, size_t size)
{
    const int s = connect_to(port);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    while (true) {
        pollfd ready{s, POLLIN, 0};
        if (::poll(&ready, 1, 5) <= 0 || ::recv(s, buffer, sizeof buffer, 0) <= 0)
            break;
    }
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
