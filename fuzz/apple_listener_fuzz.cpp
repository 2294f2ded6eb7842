// The Apple Music listener's message handling, through a real WebSocket
// connection on 127.0.0.1: each input goes out as one message (text when it
// is valid UTF-8, as a page sends it, binary otherwise), followed by a message
// that is not JSON, which makes the listener close the connection once it has
// handled both; when the input was a message the listener took, the position
// clock then ticks a few times on it. No crash, no undefined behaviour (the clock's arithmetic
// included), and the time context stays within its bounds.

#include "Handlers/AppleMusicSocketListener.h"
#include "support/FuzzApplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Rig {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<AppleMusicSocketListener> listener;
    int port = 0;

    Rig()
    {
        app = make_fuzz_application("apple_listener_fuzz");
        port = free_loopback_port();
        // No ticker of its own: the target ticks the clock when it wants to.
        listener = std::make_unique<AppleMusicSocketListener>(port, 0);
        listener->start();
        if (!listener->wait_until_listening(10000))
            std::abort();
    }
};

Rig& rig()
{
    static Rig* instance = new Rig();
    return *instance;
}

bool valid_utf8(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Sends the input and the closing message, then waits until the listener
// has closed the connection (or a few seconds have passed).
void deliver(int port, const QByteArray& input)
{
    QWebSocket socket;
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    QElapsedTimer waited;
    waited.start();
    while (socket.state() != QAbstractSocket::ConnectedState && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    if (valid_utf8(input))
        socket.sendTextMessage(QString::fromUtf8(input));
    else
        socket.sendBinaryMessage(input);
    socket.sendTextMessage(QStringLiteral("}not json{"));
    while (socket.state() != QAbstractSocket::UnconnectedState && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    socket.abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& r = rig();
    const auto before = r.listener->snapshot().latest;
    deliver(r.port, QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    const auto after = r.listener->snapshot().latest;
    // Ticks only after a message that was taken: a tick is a round trip to
    // the listener's thread, and most inputs are not taken.
    const bool taken = after && (!before || before->updated_at != after->updated_at);
    if (taken && !r.listener->run_ticks_for_testing(3))
        std::abort();

    const auto context = r.listener->get_time_context();
    const int elapsed = context.at("elapsed_time");
    const int length = context.at("song_length");
    if (elapsed < 0 || length < 0 || (length > 0 && elapsed > length))
        std::abort();
    if (r.listener->get_local_seconds() < 0)
        std::abort();
    if (const auto song = r.listener->find_current_song(); song && song->size() != 4)
        std::abort();
    return 0;
}
