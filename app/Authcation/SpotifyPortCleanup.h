#pragma once

#include <optional>
#include <string>

// Frees the Spotify redirect port when another program holds it: finds the
// processes listening on the port of 127.0.0.1 or of the wildcard address
// with `lsof` and kills them with `kill -9`, never this process. A listener
// on another address keeps nobody from binding 127.0.0.1 and is left alone,
// as are mere clients of the port. Every step prints what it did.
class SpotifyPortCleanup {
public:
    static constexpr int kDefaultRedirectPort = 5000;

    // Kills the listeners on `port`; answers how many processes it killed.
    static int kill_port_holders(int port);
    // The TCP port of the redirect address; the usual 5000 when it names none.
    static int redirect_port(const std::optional<std::string>& redirect_uri);
};
