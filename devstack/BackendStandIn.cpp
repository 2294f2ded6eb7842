#include "BackendStandIn.h"

BackendStandIn::BackendStandIn(int port) : server_(port)
{
    set_client_config("{}");
}

void BackendStandIn::set_client_config(const std::string& json_text, int status)
{
    server_.route("GET", "/config/client", StubAnswer::json(json_text, status));
}
