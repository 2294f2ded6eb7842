// Runs the local stand-ins on their fixed development ports, for demos of a
// development build (see README.md in this folder).
#include "BackendStandIn.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    BackendStandIn backend(8710);
    if (backend.server().port() <= 0) {
        std::fprintf(stderr, "devstack: port 8710 is taken\n");
        return 1;
    }
    if (argc > 1)
        backend.set_client_config(read_file(argv[1]));
    std::printf("devstack: backend on %s\n", backend.base_url().c_str());
    std::fflush(stdout);

    while (!stop_requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
