#include "ProductSiteStandIn.h"

namespace {

StubAnswer page(const std::string& title, const std::string& body)
{
    StubAnswer answer = StubAnswer::text(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
        "</title><style>body{font-family:sans-serif;background:#101318;color:#e8e8ea;max-width:640px;margin:8vh auto;"
        "padding:0 24px;line-height:1.5}h1{font-size:26px}code{background:#1d222b;padding:2px 6px;border-radius:4px}"
        "a{color:#7fb2ff}</style></head><body><h1>" +
        title + "</h1>" + body + "</body></html>");
    answer.content_type = "text/html; charset=utf-8";
    return answer;
}

const char* const kLocalPlatforms =
    "<p>In the local stack, music comes from <b>local files</b> (the demo song is already in the library: "
    "Open Local Playlist, Play Selected, Start) or from <b>Spotify</b> (Connect to Spotify opens the local "
    "Spotify stand-in, which plays a short list of made-up songs).</p>";

} // namespace

ProductSiteStandIn::ProductSiteStandIn(int port) : server_(port)
{
    server_.route("GET", "/", page("Lumetto", "<p>Music in, pictures out. This is the local stand-in for the "
                                              "product web site, served by the local stack.</p>" +
                                                  std::string(kLocalPlatforms)));
    server_.route("GET", "/download",
                  page("Download Lumetto",
                       "<p>This copy of Lumetto was built from its source tree. To get the newest version, update "
                       "the tree and run <code>./scripts/run</code> again; it builds and starts the application.</p>"));
    const std::string apple =
        "<p>Apple Music signs in and plays through Apple's MusicKit service with an Apple account and the "
        "product's Apple developer key, none of which exist on a machine without accounts, so the local stack "
        "cannot connect Apple Music.</p>" +
        std::string(kLocalPlatforms);
    server_.route("GET", "/music_login.html", page("Apple Music", apple));
    server_.route("GET", "/music_player.html", page("Apple Music player", apple));
}
