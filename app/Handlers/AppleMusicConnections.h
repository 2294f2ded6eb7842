#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWebSocket;

// The open connections of one run of the Apple Music listener, oldest first,
// with the time each was last heard from. It owns their sockets, which go
// with it. All local pages share one address, so connections that outlive
// their page must not keep the player page out: a client may keep
// AppleMusicSocketListener::kMaxConnectionsPerClient open; at the limit the
// one silent longest makes room, when it has been silent for some seconds,
// and one silent for more than a minute is closed.
//
// Server thread only; `count_changed` is told the number of open
// connections after each change.
class AppleMusicConnections : public QObject {
public:
    explicit AppleMusicConnections(std::function<void(int open)> count_changed);

    // Takes a new connection from `client` at `now`, and forgets it when it
    // closes. False when the client has too many open: the socket is then
    // closed with a refusal and deleted once it has closed.
    bool admit(QWebSocket* socket, const QString& client, double now);
    // `socket` sent something at `now`.
    void heard(QWebSocket* socket, double now);
    // Closes the connections silent for longer than the limit.
    void close_silent(double now);
    // Closes every connection, as the server goes away.
    void close_all();

private:
    struct Open {
        QWebSocket* socket;
        QString client;
        double heard;
    };
    using List = std::vector<Open>;

    // Closes a silent connection; its place is free at once. Returns the next one.
    List::iterator close(List::iterator it, const std::string& why);
    // At the client's limit: makes room by closing the one silent longest, if it may go.
    bool make_room(const QString& client, double now);
    void forget(QWebSocket* socket);
    List::iterator find(QWebSocket* socket);
    void publish() const;

    const std::function<void(int)> count_changed_;
    List open_;
};
