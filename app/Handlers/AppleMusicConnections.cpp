#include "Handlers/AppleMusicConnections.h"

#include "Core/Log.h"
#include "Handlers/AppleMusicSocketListener.h"

#include <QWebSocket>

#include <algorithm>

AppleMusicConnections::AppleMusicConnections(std::function<void(int open)> count_changed)
    : count_changed_(std::move(count_changed))
{
}

bool AppleMusicConnections::admit(QWebSocket* socket, const QString& client, double now)
{
    socket->setParent(this);
    const auto of_client = [&client](const Open& o) { return o.client == client; };
    if (std::count_if(open_.begin(), open_.end(), of_client) >= AppleMusicSocketListener::kMaxConnectionsPerClient &&
        !make_room(client, now)) {
        Log::warning("[AppleMusicSocketListener] Refused a connection: too many open from " + client.toStdString());
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Too many connections"));
        return false;
    }
    open_.push_back(Open{socket, client, now});
    publish();
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { forget(socket); });
    return true;
}

bool AppleMusicConnections::make_room(const QString& client, double now)
{
    // The one least recently heard from; of equals, the one opened first.
    auto silent = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->client == client && (silent == open_.end() || it->heard < silent->heard))
            silent = it;
    if (silent == open_.end() || now - silent->heard < AppleMusicSocketListener::kSilenceBeforeMakingRoomSeconds)
        return false;
    close(silent, "silent longest, to make room for a new one");
    return true;
}

void AppleMusicConnections::heard(QWebSocket* socket, double now)
{
    if (const auto it = find(socket); it != open_.end())
        it->heard = now;
}

void AppleMusicConnections::close_silent(double now)
{
    for (auto it = open_.begin(); it != open_.end();) {
        if (now - it->heard > AppleMusicSocketListener::kSilenceLimitSeconds)
            it = close(it, "silent for more than " +
                               std::to_string(static_cast<int>(AppleMusicSocketListener::kSilenceLimitSeconds)) +
                               " s");
        else
            ++it;
    }
}

void AppleMusicConnections::close_all()
{
    for (QWebSocket* socket : findChildren<QWebSocket*>(QString(), Qt::FindDirectChildrenOnly))
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
}

AppleMusicConnections::List::iterator AppleMusicConnections::close(List::iterator it, const std::string& why)
{
    QWebSocket* socket = it->socket;
    Log::info("[AppleMusicSocketListener] Closed a connection from " + it->client.toStdString() + " " + why);
    const auto next = open_.erase(it);
    publish();
    socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Silent for too long"));
    return next;
}

void AppleMusicConnections::forget(QWebSocket* socket)
{
    if (const auto it = find(socket); it != open_.end()) {
        open_.erase(it);
        publish();
    }
}

AppleMusicConnections::List::iterator AppleMusicConnections::find(QWebSocket* socket)
{
    return std::find_if(open_.begin(), open_.end(), [socket](const Open& o) { return o.socket == socket; });
}

void AppleMusicConnections::publish() const
{
    count_changed_(static_cast<int>(open_.size()));
}
