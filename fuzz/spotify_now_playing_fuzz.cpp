// The Spotify now-playing source on arbitrary answers of the Web API: the
// input's first byte picks the status, the rest is the body of every answer.
// No crash, no undefined behaviour; a song record, when there is one, has
// exactly its five keys, and a time context has its two.

#include "Authcation/SpotifyWebApi.h"
#include "Core/Env.h"
#include "Handlers/CurrentSongFinder.h"
#include "support/FuzzResponder.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Rig {
    FuzzResponder server;
    std::shared_ptr<SpotifyWebApi> api;
    std::unique_ptr<CurrentSongFinder> finder;

    Rig()
    {
        Env::set("SPOTIFY_API_BASE_URL", server.base_url() + "/v1");
        api = std::make_shared<SpotifyWebApi>("fuzz-access-token", 5000);
        finder = std::make_unique<CurrentSongFinder>(api);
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
        if (song->size() != 5)
            std::abort();
        for (const char* key : {"id", "name", "artist", "song_url", "artist_url"})
            if (!song->count(key))
                std::abort();
        // A cleaned name holds no cut point any more.
        const std::string& name = song->at("name");
        if (name.find(" - ") != std::string::npos || name.find(" (") != std::string::npos)
            std::abort();
    }
    const auto context = r.finder->get_time_context();
    if (context.size() != 2 || !context.count("elapsed_time") || !context.count("song_length"))
        std::abort();
    r.finder->get_current_album();
    r.finder->get_current_albumId();
    r.finder->get_current_song_duration();
    r.finder->get_current_track_audio_features();
    r.finder->current_user_top_artists();
    return 0;
}
