#pragma once

#include "StubServer.h"

#include <string>

// Stand-in for the product web site in the local stack: the home page, the
// download page the application opens when it needs an update, and the
// Apple Music login and player pages. Apple Music itself needs Apple's
// MusicKit service and an Apple account, which a machine without accounts
// does not have, so those two pages say so and point to the platforms that
// work locally.
class ProductSiteStandIn {
public:
    explicit ProductSiteStandIn(int port = 0);

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

private:
    StubServer server_;
};
