#pragma once

#include "StubServer.h"

#include <string>

// Stand-in for the product backend. It answers GET /config/client with the
// JSON document it was given (as raw text, so tests can also hand it bodies
// that are not JSON). Faults are scripted on `server()`.
class BackendStandIn {
public:
    explicit BackendStandIn(int port = 0);

    void set_client_config(const std::string& json_text, int status = 200);
    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

private:
    StubServer server_;
};
