// The Apple Music now-playing source on arbitrary database answers for the
// user's now-playing record: the input's first byte picks the status, the
// rest is the body. No crash, no undefined behaviour; a song record has its
// five keys with a link on the Apple Music host, and a time context is never
// negative.

#include "Authcation/RealtimeDatabase.h"
#include "Authcation/firebase_config.h"
#include "Core/Env.h"
#include "Core/Settings.h"
#include "Handlers/AppleSongFinder.h"
#include "support/FuzzResponder.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Rig {
    FuzzResponder server;
    std::unique_ptr<AppleCurrentSongFinder> finder;

    Rig()
    {
        Env::set("FIREBASE_DATABASE_EMULATOR_HOST", server.host());
        firebase_config::replace_instances_for_testing(
            nullptr, std::make_shared<RealtimeDatabase>(nullptr, "https://lumetto-fuzz.firebaseio.com"));
        finder = std::make_unique<AppleCurrentSongFinder>("fuzz-user");
    }
};

Rig& rig()
{
    static Rig* instance = new Rig();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& r = rig();
    if (size == 0)
        return 0;
    r.server.set_answer(FuzzResponder::status_for(data[0]), std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

    if (const auto song = r.finder->find_current_song()) {
        if (song->size() != 5 || song->at("id").empty())
            std::abort();
        const std::string prefix = "https://" + Settings::apple_music_web_host() + "/";
        if (song->at("song_url").rfind(prefix, 0) != 0)
            std::abort();
        // The id and storefront are encoded into the path, never raw.
        if (song->at("song_url").find_first_of(" ?#", prefix.size()) != std::string::npos)
            std::abort();
    }
    const auto context = r.finder->get_time_context();
    if (context.at("elapsed_time") < 0 || context.at("song_length") < 0)
        std::abort();
    return 0;
}
