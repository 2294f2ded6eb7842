#pragma once

#include "StubServer.h"

#include <atomic>
#include <string>

// The front door of the Firebase Auth emulator in the local stack. The
// emulator answers any web page with CORS allowed and hands out every
// account, password included, to whoever asks, so it listens on a port
// nobody is told and this door, on the port the application and the user
// are given, passes requests on to it: only those from this machine's own
// programs and the emulator's own pages (a Host that names this machine by a
// loopback name, no Origin or this door's own), as StubServer guards every
// local service. It keeps no request log: the requests carry passwords.
class AuthEmulatorProxy {
public:
    explicit AuthEmulatorProxy(int port = 0);

    StubServer& server() { return server_; }
    int port() const { return server_.port(); }
    // The emulator's port.
    void set_target(int emulator_port) { target_ = emulator_port; }

    // `text` with the emulator's own address replaced by the door's, as the
    // links in the emulator's mails need.
    std::string public_text(std::string text) const;

private:
    StubAnswer forward(const RecordedRequest& request);

    std::atomic<int> target_{0};
    StubServer server_;
};
