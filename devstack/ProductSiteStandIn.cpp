#include "ProductSiteStandIn.h"

#include "DatabaseStandIn.h"
#include "HtmlText.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>

using nlohmann::json;

namespace {

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string out;
    for (const unsigned char c : raw) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// A database key: not empty, none of . # $ [ ] / or control characters.
bool valid_key(const std::string& key)
{
    if (key.empty() || key.size() > 128)
        return false;
    for (const unsigned char c : key)
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string minutes(long long ms)
{
    const long long seconds = ms / 1000;
    return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60);
}

StubAnswer page(const std::string& title, const std::string& body, const std::string& head = "")
{
    StubAnswer answer = StubAnswer::text(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head + "<title>" + title +
        "</title><style>body{font-family:sans-serif;background:#101318;color:#e8e8ea;max-width:640px;margin:8vh auto;"
        "padding:0 24px;line-height:1.5}h1{font-size:26px}code{background:#1d222b;padding:2px 6px;border-radius:4px}"
        "a{color:#7fb2ff}button{font-size:15px;border:0;border-radius:20px;padding:8px 22px;margin:4px 8px 4px 0;"
        "cursor:pointer;background:#fa2d48;color:#fff}button.quiet{background:#2a2f38}"
        "li{margin:6px 0}</style></head><body><h1>" +
        title + "</h1>" + body + "</body></html>");
    answer.content_type = "text/html; charset=utf-8";
    return answer;
}

StubAnswer see_other(const std::string& location)
{
    StubAnswer answer = StubAnswer::text("", 303);
    answer.headers.emplace_back("Location", location);
    return answer;
}

std::string url_encoded(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

const char* const kLocalPlatforms =
    "<p>In the local stack, music comes from <b>local files</b> (the demo song is already in the library: "
    "Open Local Playlist, Play Selected, Start), from <b>Spotify</b> (Connect to Spotify opens the local "
    "Spotify stand-in, which plays a short list of made-up songs) and from a made-up <b>Apple Music</b> "
    "catalogue played by this site.</p>";

const char* const kUnknownUser =
    "<p>This page needs the address the application opens, which names a Lumetto user.</p>";

} // namespace

const std::vector<ProductSiteStandIn::AppleTrack>& ProductSiteStandIn::apple_tracks()
{
    static const std::vector<AppleTrack> tracks = {
        {"1612345001", "Glass Skyline - Remastered", "Aurora Vale", 68000},
        {"1612345002", "Harbour of Lanterns (feat. Velvet Comet)", "Lumen Drift", 75000},
        {"1612345003", "Wildfire Road", "The Long Roads", 62000},
    };
    return tracks;
}

ProductSiteStandIn::ProductSiteStandIn(int port, DatabaseStandIn* database) : database_(database), server_(port)
{
    // A web site: its pages are for browsers, linked from anywhere.
    server_.allow_foreign_origins(".*");
    server_.route("GET", "/", page("Lumetto", "<p>Music in, pictures out. This is the local stand-in for the "
                                              "product web site, served by the local stack.</p>" +
                                                  std::string(kLocalPlatforms)));
    server_.route("GET", "/download",
                  page("Download Lumetto",
                       "<p>This copy of Lumetto was built from its source tree. To get the newest version, update "
                       "the tree and run <code>./scripts/run</code> again; it builds and starts the application.</p>"));
    if (!database_) {
        const StubAnswer unavailable = page("Apple Music", "<p>Apple Music is not available here.</p>");
        server_.route("GET", "/music_login.html", unavailable);
        server_.route("GET", "/music_player.html", unavailable);
        return;
    }
    server_.route("GET", "/music_login.html", [this](const RecordedRequest& r) { return login_page(r); });
    server_.route("POST", "/music_login/allow", [this](const RecordedRequest& r) { return allow(r); });
    server_.route("GET", "/music_player.html", [this](const RecordedRequest& r) { return player_page(r); });
    server_.route("POST", "/music_player/play", [this](const RecordedRequest& r) { return player_command(r, "play"); });
    server_.route("POST", "/music_player/next", [this](const RecordedRequest& r) { return player_command(r, "next"); });
    server_.route("POST", "/music_player/stop", [this](const RecordedRequest& r) { return player_command(r, "stop"); });
    ticker_ = std::thread([this] { tick(); });
}

ProductSiteStandIn::~ProductSiteStandIn()
{
    server_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

std::string ProductSiteStandIn::known_user(const RecordedRequest& request) const
{
    const std::string uid = request.param("user_id");
    if (!valid_key(uid) || database_->value_at("users/" + uid).is_null())
        return {};
    return uid;
}

StubAnswer ProductSiteStandIn::login_page(const RecordedRequest& request)
{
    const std::string uid = known_user(request);
    if (uid.empty())
        return page("Apple Music", kUnknownUser, "");
    return page("Connect Apple Music",
                "<p>Lumetto asks to read what you play in Apple Music. This local page stands in for Apple's "
                "sign-in; it connects a made-up catalogue.</p><form method=\"post\" action=\"/music_login/allow\">"
                "<input type=\"hidden\" name=\"user_id\" value=\"" +
                    html_escaped(uid) + "\"><button>Allow</button></form>");
}

StubAnswer ProductSiteStandIn::allow(const RecordedRequest& request)
{
    const std::string uid = known_user(request);
    if (uid.empty())
        return page("Apple Music", kUnknownUser);
    database_->put("users/" + uid + "/appleMusic/userToken", "local-music-user-token-" + random_hex(16));
    return page("Apple Music is connected", "<p>You can close this tab and go back to Lumetto.</p>");
}

StubAnswer ProductSiteStandIn::player_page(const RecordedRequest& request)
{
    const std::string uid = known_user(request);
    if (uid.empty())
        return page("Apple Music player", kUnknownUser);
    const json token = database_->value_at("users/" + uid + "/appleMusic/userToken");
    if (!token.is_string() || token.get<std::string>().empty())
        return page("Apple Music player", "<p>Connect Apple Music in Lumetto first.</p>");

    std::string now = "<p>Nothing is playing.</p>";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto playing = players_.find(uid);
        if (playing != players_.end()) {
            const AppleTrack& track = apple_tracks()[playing->second.track];
            now = "<p>Now playing: <b>" + html_escaped(track.name) + "</b> by " + html_escaped(track.artist) + ", " +
                  minutes(steady_ms() - playing->second.since_ms) + " of " + minutes(track.duration_ms) + "</p>";
        }
    }
    const std::string hidden = "<input type=\"hidden\" name=\"user_id\" value=\"" + html_escaped(uid) + "\">";
    std::string list = "<ul>";
    for (size_t i = 0; i < apple_tracks().size(); ++i)
        list += "<li><form method=\"post\" action=\"/music_player/play\">" + hidden +
                "<input type=\"hidden\" name=\"track\" value=\"" + std::to_string(i) + "\"><button>Play</button>" +
                html_escaped(apple_tracks()[i].name) + " by " + html_escaped(apple_tracks()[i].artist) + "</form></li>";
    list += "</ul>";
    const std::string controls = "<form method=\"post\" action=\"/music_player/next\" style=\"display:inline\">" + hidden +
                                 "<button class=\"quiet\">Next</button></form><form method=\"post\" "
                                 "action=\"/music_player/stop\" style=\"display:inline\">" +
                                 hidden + "<button class=\"quiet\">Stop</button></form>";
    return page("Apple Music player", now + list + controls, "<meta http-equiv=\"refresh\" content=\"5\">");
}

StubAnswer ProductSiteStandIn::player_command(const RecordedRequest& request, const std::string& command)
{
    const std::string uid = known_user(request);
    if (uid.empty())
        return page("Apple Music player", kUnknownUser);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (command == "play") {
            const std::string wanted = request.param("track");
            const size_t track = wanted.size() == 1 && wanted[0] >= '0' && wanted[0] < '0' + static_cast<int>(apple_tracks().size())
                                     ? static_cast<size_t>(wanted[0] - '0')
                                     : 0;
            players_[uid] = {track, steady_ms()};
        } else if (command == "next") {
            const auto playing = players_.find(uid);
            const size_t track = playing == players_.end() ? 0 : (playing->second.track + 1) % apple_tracks().size();
            players_[uid] = {track, steady_ms()};
        } else {
            players_.erase(uid);
            database_->put("users/" + uid + "/player/apple/nowPlaying", nullptr);
        }
    }
    publish_now_playing();
    return see_other("/music_player.html?user_id=" + url_encoded(uid));
}

void ProductSiteStandIn::publish_now_playing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const long long now = steady_ms();
    for (auto& [uid, playing] : players_) {
        while (now - playing.since_ms >= apple_tracks()[playing.track].duration_ms) {
            playing.since_ms += apple_tracks()[playing.track].duration_ms;
            playing.track = (playing.track + 1) % apple_tracks().size();
        }
        const AppleTrack& track = apple_tracks()[playing.track];
        database_->put("users/" + uid + "/player/apple/nowPlaying",
                       {{"track", {{"id", track.id}, {"name", track.name}, {"artist", track.artist}, {"durationMs", track.duration_ms}}},
                        {"sinceFirstSeenMs", now - playing.since_ms},
                        {"durationMs", track.duration_ms},
                        {"storefrontId", "us"}});
    }
}

void ProductSiteStandIn::tick()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
        if (stopping_)
            break;
        lock.unlock();
        publish_now_playing();
        lock.lock();
    }
}
