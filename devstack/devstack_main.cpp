// Runs the local stand-ins on their fixed development ports, for demos of a
// development build (see README.md in this folder). The optional argument is
// a JSON file served as the backend's public client configuration.
#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "DatabaseStandIn.h"
#include "SpotifyStandIn.h"
#include "Text2ImgStandIn.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool report(const char* name, int port, int expected)
{
    if (port != expected) {
        std::fprintf(stderr, "devstack: port %d for the %s is taken\n", expected, name);
        return false;
    }
    std::printf("devstack: %-26s http://127.0.0.1:%d\n", name, port);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    BackendStandIn backend(8710);
    Text2ImgStandIn pictures(8720);
    ChatStandIn chat(8730);
    SpotifyStandIn spotify(env_or("SPOTIFY_CLIENT_ID", "demo-client"), env_or("SPOTIFY_CLIENT_SECRET", "demo-secret"),
                           env_or("SPOTIFY_REDIRECT_URL", "http://127.0.0.1:5000/callback"), 8740, 8741);
    DatabaseStandIn database(DatabaseStandIn::Mode::Emulator, "lumetto-demo", 8760);
    database.add_index("users", "email");
    database.add_index("users", "username");

    if (argc > 1)
        backend.set_client_config(read_file(argv[1]));
    const bool all = report("backend", backend.server().port(), 8710) &
                     report("text-to-image service", pictures.server().port(), 8720) &
                     report("chat completions (/v1)", chat.server().port(), 8730) &
                     report("Spotify Accounts service", spotify.accounts().port(), 8740) &
                     report("Spotify Web API (/v1)", spotify.api().port(), 8741) &
                     report("Realtime Database", database.server().port(), 8760);
    if (!all)
        return 1;
    std::printf("devstack: set OPENAI_BASE_URL=http://127.0.0.1:8730/v1, SPOTIFY_ACCOUNTS_BASE_URL="
                "http://127.0.0.1:8740, SPOTIFY_API_BASE_URL=http://127.0.0.1:8741/v1 and "
                "FIREBASE_DATABASE_EMULATOR_HOST=127.0.0.1:8760 (with FIREBASE_DATABASE_URL="
                "https://lumetto-demo.firebaseio.com)\n");
    std::fflush(stdout);

    while (!stop_requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
