#include "Handlers/AppleSongFinder.h"

#include "Authcation/firebase_config.h"
#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/JsonValues.h"
#include "Core/Log.h"
#include "Core/Settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

using nlohmann::json;

namespace {

const char* const kDefaultStorefront = "US";

std::string lower_copy(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string describe(const json& value) { return JsonValues::describe(value); }

// A text member: absent or null gives the empty string, anything but a string fails.
std::string text_member(const json& object, const std::string& key, const std::string& where)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::runtime_error(where + key + " is not a string: " + describe(*it));
    return it->get<std::string>();
}

int to_seconds(long long milliseconds)
{
    const long long seconds = milliseconds / 1000;
    if (seconds < 0)
        return 0;
    return static_cast<int>(std::min<long long>(seconds, INT_MAX));
}

// `track.id` as text. Catalogue ids are digits, and a page may write one as a
// JSON number: a whole number is taken as its decimal text.
std::string track_id(const json& fields)
{
    const auto it = fields.find("id");
    if (it != fields.end()) {
        if (it->is_number_unsigned())
            return std::to_string(it->get<unsigned long long>());
        if (it->is_number_integer())
            return std::to_string(it->get<long long>());
        if (it->is_number_float()) {
            const double number = it->get<double>();
            // Up to 2^53 a double holds every whole number exactly.
            if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0)
                return std::to_string(static_cast<long long>(number));
        }
    }
    return text_member(fields, "id", "track.");
}

struct Track {
    std::string id;
    json fields = json::object();
};

// The `track` map of a record; an absent or empty one means no song.
Track track_of(const json& record)
{
    Track track;
    const auto it = record.find("track");
    if (it == record.end() || it->is_null())
        return track;
    if (!it->is_object())
        throw std::runtime_error("track is not a map: " + describe(*it));
    track.fields = *it;
    track.id = track_id(track.fields);
    return track;
}

} // namespace

AppleCurrentSongFinder::AppleCurrentSongFinder(std::string user_id) : user_id_(std::move(user_id)) {}

std::string AppleCurrentSongFinder::clean_song_name(const std::string& name)
{
    std::string cleaned = name.substr(0, name.find(" - "));
    return cleaned.substr(0, cleaned.find(" ("));
}

json AppleCurrentSongFinder::read_now_playing() const
{
    const std::shared_ptr<RealtimeDatabase> database = firebase_config::db();
    if (!database)
        throw std::runtime_error("the database client is not available");
    const DbResult result =
        database->reference("users").child(user_id_).child("player").child("apple").child("nowPlaying").get();
    if (!result.ok())
        throw std::runtime_error(result.error);
    if (result.value.is_null())
        return json::object();
    if (!result.value.is_object())
        throw std::runtime_error("the now-playing record is not a map: " + describe(result.value));
    return result.value;
}

std::optional<std::map<std::string, std::string>> AppleCurrentSongFinder::find_current_song()
{
    try {
        const json record = read_now_playing();
        const Track track = track_of(record);
        if (track.id.empty())
            return std::nullopt;

        std::string storefront = text_member(record, "storefrontId", "");
        if (storefront.empty())
            storefront = kDefaultStorefront;
        const std::string song_url = "https://" + Settings::apple_music_web_host() + "/" +
                                     HttpClient::url_encode(lower_copy(storefront)) + "/song/" +
                                     HttpClient::url_encode(track.id);

        return std::map<std::string, std::string>{
            {"id", track.id},
            {"name", clean_song_name(text_member(track.fields, "name", "track."))},
            {"artist", text_member(track.fields, "artist", "track.")},
            {"song_url", song_url},
            {"artist_url", ""},
        };
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleCurrentSongFinder.find_current_song] ") + e.what());
        return std::nullopt;
    }
}

std::map<std::string, int> AppleCurrentSongFinder::get_time_context()
{
    const std::map<std::string, int> zeros{{"elapsed_time", 0}, {"song_length", 0}};
    try {
        const json record = read_now_playing();
        const Track track = track_of(record);
        if (track.id.empty())
            return zeros;

        const long long elapsed_ms = JsonValues::whole_number(record, "sinceFirstSeenMs");
        long long length_ms = JsonValues::whole_number(record, "durationMs");
        if (length_ms == 0)
            length_ms = JsonValues::whole_number(track.fields, "durationMs");
        return {{"elapsed_time", to_seconds(elapsed_ms)}, {"song_length", to_seconds(length_ms)}};
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleCurrentSongFinder.get_time_context] ") + e.what());
        return zeros;
    }
}
