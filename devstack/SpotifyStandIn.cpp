#include "SpotifyStandIn.h"

#include "Base64.h"
#include "HtmlText.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace {

using json = nlohmann::json;

std::string percent_encode(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof(buffer), "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long duration_of(const json& item)
{
    const auto it = item.find("duration_ms");
    return it != item.end() && it->is_number_integer() && it->get<long long>() > 0 ? it->get<long long>() : 180000;
}

StubAnswer web_api_error(int status, const std::string& message, const std::string& reason = "")
{
    json body = {{"error", {{"status", status}, {"message", message}}}};
    if (!reason.empty())
        body["error"]["reason"] = reason;
    return StubAnswer::json(body.dump(), status);
}

StubAnswer accounts_error(int status, const std::string& error, const std::string& description)
{
    return StubAnswer::json(json{{"error", error}, {"error_description", description}}.dump(), status);
}

StubAnswer no_content()
{
    StubAnswer answer;
    answer.status = 204;
    return answer;
}

bool whole_number(const std::string& text)
{
    if (text.empty() || text.size() > 12)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

json artist(const std::string& id, const std::string& name)
{
    return {{"id", id},
            {"name", name},
            {"type", "artist"},
            {"uri", "spotify:artist:" + id},
            {"external_urls", {{"spotify", "https://open.spotify.com/artist/" + id}}}};
}

} // namespace

SpotifyStandIn::SpotifyStandIn(std::string client_id, std::string client_secret, std::string redirect_uri,
                               int accounts_port, int api_port)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      now_ms_(steady_ms),
      profile_({{"display_name", "Test Listener"}, {"email", "listener@example.com"}, {"id", "listener"}}),
      accounts_(accounts_port), api_(api_port)
{
    accounts_.route("GET", "/authorize", [this](const RecordedRequest& r) { return authorize(r); });
    accounts_.route("GET", "/authorize/decision", [this](const RecordedRequest& r) { return decide(r); });
    accounts_.route("POST", "/api/token", [this](const RecordedRequest& r) { return token(r); });
    // The consent page is a page for the user's browser, reached from wherever the login began.
    accounts_.allow_foreign_origins("/authorize(/decision)?");

    api_.route("GET", "/v1/me", [this](const RecordedRequest& r) {
        if (StubAnswer refused = refusal(r); refused.status)
            return refused;
        std::lock_guard<std::mutex> lock(mutex_);
        return StubAnswer::json(profile_.dump());
    });
    api_.route("GET", "/v1/me/player/currently-playing", [this](const RecordedRequest& r) {
        if (StubAnswer refused = refusal(r); refused.status)
            return refused;
        return playback_answer(false);
    });
    api_.route("GET", "/v1/me/player", [this](const RecordedRequest& r) {
        if (StubAnswer refused = refusal(r); refused.status)
            return refused;
        return playback_answer(true);
    });
    for (const char* command : {"play", "pause", "seek", "volume"})
        api_.route("PUT", std::string("/v1/me/player/") + command,
                   [this, command](const RecordedRequest& r) { return player_command(r, command); });
    for (const char* command : {"next", "previous"})
        api_.route("POST", std::string("/v1/me/player/") + command,
                   [this, command](const RecordedRequest& r) { return player_command(r, command); });
    api_.route("GET", "/v1/audio-features", [this](const RecordedRequest& r) {
        if (StubAnswer refused = refusal(r); refused.status)
            return refused;
        json list = json::array();
        std::string ids = r.param("ids");
        for (size_t start = 0; start <= ids.size();) {
            const size_t comma = std::min(ids.find(',', start), ids.size());
            const std::string id = ids.substr(start, comma - start);
            if (!id.empty())
                list.push_back({{"id", id}, {"danceability", 0.5}, {"energy", 0.8}, {"tempo", 120.0},
                                {"valence", 0.4}, {"type", "audio_features"}});
            start = comma + 1;
        }
        if (list.empty())
            return web_api_error(400, "invalid request");
        return StubAnswer::json(json{{"audio_features", list}}.dump());
    });
    api_.route("GET", "/v1/me/top/(artists|tracks)", [this](const RecordedRequest& r) {
        if (StubAnswer refused = refusal(r); refused.status)
            return refused;
        const bool artists = r.path == "/v1/me/top/artists";
        json items = json::array();
        if (artists)
            items = json::array({artist("artist-1", "First Artist"), artist("artist-2", "Second Artist")});
        else
            items = json::array({track("top-1", "Top Song", 200000), track("top-2", "Other Song", 180000)});
        return StubAnswer::json(json{{"items", items},
                                     {"limit", r.param("limit")},
                                     {"offset", r.param("offset")},
                                     {"time_range", r.param("time_range")}}
                                    .dump());
    });
}

std::string SpotifyStandIn::new_secret(const std::string& prefix)
{
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof(bytes));
    std::string out = prefix + std::to_string(++counter_) + "-";
    for (const unsigned char b : bytes) {
        char buffer[3];
        std::snprintf(buffer, sizeof(buffer), "%02x", b);
        out += buffer;
    }
    return out;
}

StubAnswer SpotifyStandIn::authorize(const RecordedRequest& request)
{
    if (request.param("client_id") != client_id_)
        return StubAnswer::text("INVALID_CLIENT: Invalid client", 400);
    if (request.param("redirect_uri") != redirect_uri_)
        return StubAnswer::text("INVALID_CLIENT: Invalid redirect URI", 400);
    bool show_page = false;
    bool approves = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request.param("response_type") == "code") {
            ++consent_pages_;
            show_page = consent_page_;
        }
        approves = approves_;
    }
    if (show_page) {
        StubAnswer page = StubAnswer::text(consent_page(request));
        page.content_type = "text/html; charset=utf-8";
        return page;
    }
    return redirect_with(request, approves);
}

// The button pressed on the consent page; the form carries the request again.
StubAnswer SpotifyStandIn::decide(const RecordedRequest& request)
{
    if (request.param("client_id") != client_id_)
        return StubAnswer::text("INVALID_CLIENT: Invalid client", 400);
    if (request.param("redirect_uri") != redirect_uri_)
        return StubAnswer::text("INVALID_CLIENT: Invalid redirect URI", 400);
    return redirect_with(request, request.param("choice") == "agree");
}

StubAnswer SpotifyStandIn::redirect_with(const RecordedRequest& request, bool approved)
{
    const std::string redirect = request.param("redirect_uri");
    std::string query;
    if (request.param("response_type") != "code") {
        query = "error=unsupported_response_type";
    } else if (approved) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string code = new_secret("code-");
        // Codes nobody exchanges are forgotten after a while.
        if (codes_.size() >= kCodesKept)
            codes_.erase(codes_.begin());
        codes_[code] = redirect;
        query = "code=" + percent_encode(code);
    } else {
        query = "error=access_denied";
    }
    if (request.params.count("state"))
        query += "&state=" + percent_encode(request.param("state"));
    StubAnswer answer = StubAnswer::text("", 302);
    answer.headers.emplace_back("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
    return answer;
}

std::string SpotifyStandIn::consent_page(const RecordedRequest& request) const
{
    std::string hidden;
    for (const char* name : {"client_id", "response_type", "redirect_uri", "scope", "state"})
        if (request.params.count(name))
            hidden += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" +
                      html_escaped(request.param(name)) + "\">";
    std::string scopes;
    std::string scope_text = request.param("scope");
    for (size_t start = 0; start < scope_text.size();) {
        const size_t end = std::min(scope_text.find(' ', start), scope_text.size());
        if (end > start)
            scopes += "<li>" + html_escaped(scope_text.substr(start, end - start)) + "</li>";
        start = end + 1;
    }
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Spotify (local stand-in)</title>"
           "<style>body{font-family:sans-serif;background:#121212;color:#fff;display:flex;justify-content:center;"
           "padding-top:8vh}main{background:#181818;padding:32px 40px;border-radius:12px;max-width:420px}"
           "h1{font-size:22px}li{color:#b3b3b3}button{font-size:16px;border:0;border-radius:24px;padding:12px 32px;"
           "margin-right:12px;cursor:pointer}.agree{background:#1db954;color:#000}.cancel{background:#333;color:#fff}"
           "</style></head><body><main><h1>Connect Lumetto to Spotify</h1>"
           "<p>This is the local stand-in for the Spotify consent page. Lumetto asks to:</p><ul>" +
           scopes + "</ul><form method=\"get\" action=\"/authorize/decision\">" + hidden +
           "<button class=\"agree\" name=\"choice\" value=\"agree\">Agree</button>"
           "<button class=\"cancel\" name=\"choice\" value=\"cancel\">Cancel</button></form></main></body></html>";
}

StubAnswer SpotifyStandIn::token(const RecordedRequest& request)
{
    if (request.header("Authorization") != "Basic " + base64_encoded(client_id_ + ":" + client_secret_))
        return accounts_error(400, "invalid_client", "Invalid client");
    if (request.param("grant_type") != "authorization_code")
        return accounts_error(400, "unsupported_grant_type", "grant_type parameter is missing");
    std::lock_guard<std::mutex> lock(mutex_);
    const auto code = codes_.find(request.param("code"));
    if (code == codes_.end())
        return accounts_error(400, "invalid_grant", "Invalid authorization code");
    const std::string redirect = code->second;
    codes_.erase(code);
    if (request.param("redirect_uri") != redirect)
        return accounts_error(400, "invalid_grant", "Invalid redirect URI");
    const std::string access = new_secret("access-");
    remember_token_locked(access);
    return StubAnswer::json(json{{"access_token", access},
                                 {"token_type", "Bearer"},
                                 {"expires_in", 3600},
                                 {"refresh_token", new_secret("refresh-")},
                                 {"scope", "streaming user-read-email user-modify-playback-state "
                                           "user-read-playback-state user-read-currently-playing"}}
                                .dump());
}

StubAnswer SpotifyStandIn::refusal(const RecordedRequest& request) const
{
    const std::string header = request.header("Authorization");
    if (header.rfind("Bearer ", 0) != 0)
        return web_api_error(401, "No token provided");
    const std::string access = header.substr(7);
    std::lock_guard<std::mutex> lock(mutex_);
    if (lapsed_.count(access))
        return web_api_error(401, "The access token expired");
    if (!tokens_.count(access))
        return web_api_error(401, "Invalid access token");
    if (!admitted_)
        return web_api_error(403, "Check settings on developer.spotify.com/dashboard, the user may not be registered.");
    StubAnswer go_on;
    go_on.status = 0;
    return go_on;
}

void SpotifyStandIn::catch_up_locked() const
{
    if (list_.empty())
        return;
    const long long now = now_ms_();
    if (is_playing_)
        progress_ms_ += std::max(0LL, now - list_clock_ms_);
    list_clock_ms_ = now;
    while (progress_ms_ >= duration_of(list_[list_index_])) {
        progress_ms_ -= duration_of(list_[list_index_]);
        list_index_ = (list_index_ + 1) % list_.size();
    }
    item_ = list_[list_index_];
}

StubAnswer SpotifyStandIn::playback_answer(bool with_device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    catch_up_locked();
    if (!device_ || type_.empty())
        return no_content();
    json answer = {{"timestamp", 1700000000000LL},
                   {"context", nullptr},
                   {"progress_ms", progress_ms_},
                   {"item", item_},
                   {"currently_playing_type", type_},
                   {"actions", {{"disallows", {{"resuming", is_playing_}}}}},
                   {"is_playing", is_playing_}};
    if (with_device) {
        answer["device"] = {{"id", "device-1"}, {"is_active", true}, {"name", "Kitchen speaker"},
                            {"type", "Speaker"}, {"volume_percent", 60}};
        answer["shuffle_state"] = false;
        answer["repeat_state"] = "off";
    }
    return StubAnswer::json(answer.dump());
}

StubAnswer SpotifyStandIn::player_command(const RecordedRequest& request, const std::string& command)
{
    if (StubAnswer refused = refusal(request); refused.status)
        return refused;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!device_)
        return web_api_error(404, "Player command failed: No active device found", "NO_ACTIVE_DEVICE");
    catch_up_locked();
    if (!list_.empty() && (command == "next" || command == "previous")) {
        // Previous restarts the song unless it has only just begun.
        if (command == "next")
            list_index_ = (list_index_ + 1) % list_.size();
        else if (progress_ms_ < 3000)
            list_index_ = (list_index_ + list_.size() - 1) % list_.size();
        progress_ms_ = 0;
        item_ = list_[list_index_];
    }
    if (command == "play") {
        is_playing_ = true;
    } else if (command == "pause") {
        if (!is_playing_)
            return web_api_error(403, "Player command failed: Restriction violated", "UNKNOWN");
        is_playing_ = false;
    } else if (command == "seek") {
        const std::string position = request.param("position_ms");
        if (!whole_number(position))
            return web_api_error(400, "Missing required field: position_ms");
        progress_ms_ = std::stoll(position);
        seeks_.push_back(progress_ms_);
        if (seeks_.size() > kCommandsKept)
            seeks_.erase(seeks_.begin());
        if (!list_.empty())
            progress_ms_ = std::min(progress_ms_, duration_of(list_[list_index_]) - 1);
    } else if (command == "volume") {
        const std::string volume = request.param("volume_percent");
        if (!whole_number(volume) || std::stoi(volume) > 100)
            return web_api_error(400, "Invalid volume_percent");
        volumes_.push_back(std::stoi(volume));
        if (volumes_.size() > kCommandsKept)
            volumes_.erase(volumes_.begin());
    }
    return no_content();
}

void SpotifyStandIn::set_user_approves(bool approves)
{
    std::lock_guard<std::mutex> lock(mutex_);
    approves_ = approves;
}

int SpotifyStandIn::consent_pages_shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consent_pages_;
}

std::string SpotifyStandIn::issue_token()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string access = new_secret("access-");
    remember_token_locked(access);
    return access;
}

void SpotifyStandIn::remember_token_locked(const std::string& access)
{
    if (tokens_.size() >= kTokensKept) {
        lapsed_.erase(*tokens_.begin());
        tokens_.erase(tokens_.begin());
    }
    tokens_.insert(access);
}

void SpotifyStandIn::lapse_tokens()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lapsed_.insert(tokens_.begin(), tokens_.end());
}

void SpotifyStandIn::set_account_admitted(bool admitted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    admitted_ = admitted;
}

void SpotifyStandIn::set_active_device(bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = active;
}

void SpotifyStandIn::set_profile(nlohmann::json profile)
{
    std::lock_guard<std::mutex> lock(mutex_);
    profile_ = std::move(profile);
}

void SpotifyStandIn::set_consent_page(bool shown)
{
    std::lock_guard<std::mutex> lock(mutex_);
    consent_page_ = shown;
}

void SpotifyStandIn::set_clock(std::function<long long()> now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    now_ms_ = now_ms ? std::move(now_ms) : std::function<long long()>(steady_ms);
    list_clock_ms_ = now_ms_();
}

void SpotifyStandIn::play_list(std::vector<nlohmann::json> items)
{
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(items);
    list_index_ = 0;
    list_clock_ms_ = now_ms_();
    progress_ms_ = 0;
    item_ = list_.empty() ? json() : list_.front();
    type_ = list_.empty() ? "" : "track";
    is_playing_ = !list_.empty();
}

std::vector<nlohmann::json> SpotifyStandIn::demo_tracks()
{
    return {track("demo-harbour", "Midnight Harbour", 72000, "Aurora Vale", "", "Harbour Lights", "album-harbour"),
            track("demo-desert", "Desert Highway (Radio Edit)", 64000, "The Long Roads", "", "Mile Markers", "album-roads"),
            track("demo-lanterns", "Paper Lanterns - Live", 81000, "Velvet Comet", "", "Night Market", "album-comet")};
}

void SpotifyStandIn::set_nothing_playing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
    type_.clear();
    item_ = nullptr;
    progress_ms_ = 0;
    is_playing_ = false;
}

void SpotifyStandIn::play(nlohmann::json item, long long progress_ms, bool is_playing, const std::string& type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
    item_ = std::move(item);
    progress_ms_ = progress_ms;
    is_playing_ = is_playing;
    type_ = type;
}

// Without `additional_types=episode` the Web API reports an episode or an
// advertisement with an empty item.
void SpotifyStandIn::play_episode(long long progress_ms)
{
    play(nullptr, progress_ms, true, "episode");
}

void SpotifyStandIn::play_advertisement()
{
    play(nullptr, 5000, true, "ad");
}

void SpotifyStandIn::set_is_playing(bool is_playing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    catch_up_locked();
    is_playing_ = is_playing;
}

nlohmann::json SpotifyStandIn::playback_state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    catch_up_locked();
    return {{"item", item_}, {"type", type_}, {"progress_ms", progress_ms_}, {"is_playing", is_playing_}};
}

nlohmann::json SpotifyStandIn::track(const std::string& id, const std::string& name, long long duration_ms,
                                     const std::string& artist_name, const std::string& album_artist,
                                     const std::string& album_name, const std::string& album_id)
{
    const std::string album_by = album_artist.empty() ? artist_name : album_artist;
    return {{"id", id},
            {"name", name},
            {"type", "track"},
            {"duration_ms", duration_ms},
            {"uri", "spotify:track:" + id},
            {"external_urls", {{"spotify", "https://open.spotify.com/track/" + id}}},
            {"artists", json::array({artist("artist-" + id, artist_name)})},
            {"album",
             {{"id", album_id},
              {"name", album_name},
              {"album_type", "album"},
              {"artists", json::array({artist("album-artist-" + album_id, album_by)})},
              {"external_urls", {{"spotify", "https://open.spotify.com/album/" + album_id}}}}}};
}

nlohmann::json SpotifyStandIn::compilation_track(const std::string& id, const std::string& name, long long duration_ms)
{
    json item = track(id, name, duration_ms, "Track Artist", "Various Artists", "Summer Hits", "compilation-1");
    item["album"]["album_type"] = "compilation";
    item["album"]["artists"] = json::array({artist("various", "Various Artists"), artist("second", "Second Artist")});
    return item;
}

nlohmann::json SpotifyStandIn::track_without_album(const std::string& id, const std::string& name,
                                                   long long duration_ms)
{
    json item = track(id, name, duration_ms);
    item.erase("album");
    return item;
}

std::vector<long long> SpotifyStandIn::seeks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seeks_;
}

std::vector<int> SpotifyStandIn::volumes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return volumes_;
}
