#include "Handlers/CurrentSongFinder.h"

#include "Authcation/SpotifyWebApi.h"
#include "Core/Log.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const char* const kDataError = "Error retrieving data from Spotify API: ";
const char* const kUnexpectedError = "An unexpected error occurred: ";

// An answer that lacks what we read from it. Thrown and caught inside this
// file only.
class AnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where)
{
    if (!object.is_object())
        throw AnswerError(where + " is not an object");
    const auto it = object.find(key);
    if (it == object.end())
        throw AnswerError(where + " has no '" + key + "'");
    return *it;
}

std::string text_member(const nlohmann::json& object, const char* key, const std::string& where)
{
    const auto& value = member(object, key, where);
    if (!value.is_string())
        throw AnswerError(where + "." + key + " is not a text");
    return value.get<std::string>();
}

double number_member(const nlohmann::json& object, const char* key, const std::string& where)
{
    const auto& value = member(object, key, where);
    if (!value.is_number())
        throw AnswerError(where + "." + key + " is not a number");
    return value.get<double>();
}

// Milliseconds to whole seconds, the fraction dropped.
int whole_seconds(double milliseconds)
{
    const double seconds = milliseconds / 1000.0;
    if (!(seconds > std::numeric_limits<int>::min() && seconds < std::numeric_limits<int>::max()))
        throw AnswerError("a time in the answer is out of range");
    return static_cast<int>(static_cast<long long>(milliseconds) / 1000);
}

const nlohmann::json& first_album_artist(const nlohmann::json& item)
{
    const auto& album = member(item, "album", "item");
    const auto& artists = member(album, "artists", "item.album");
    if (!artists.is_array() || artists.empty())
        throw AnswerError("item.album.artists is empty");
    return artists.front();
}

// The answer of Get Currently Playing Track, or nothing after printing the
// failure with the caller's two prefixes.
std::optional<nlohmann::json> currently_playing(const std::shared_ptr<SpotifyWebApi>& api, const char* web_prefix,
                                                const char* other_prefix)
{
    if (!api) {
        Log::print(std::string(other_prefix) + "no Spotify connection");
        return std::nullopt;
    }
    SpotifyResult result = api->currently_playing();
    if (result.error) {
        Log::print((result.error.is_web_api_error() ? web_prefix : other_prefix) + result.error.message);
        return std::nullopt;
    }
    if (!result.body || result.body->is_null())
        return nlohmann::json();
    return std::move(result.body);
}

// True when the answer reports a track; episodes and advertisements are not.
bool is_track(const nlohmann::json& answer)
{
    return text_member(answer, "currently_playing_type", "the answer") == "track";
}

} // namespace

CurrentSongFinder::CurrentSongFinder(std::shared_ptr<SpotifyWebApi> spotify_object)
    : spotify_object(std::move(spotify_object))
{
}

std::string CurrentSongFinder::clean_song_name(const std::string& name)
{
    std::string cleaned = name.substr(0, name.find(" - "));
    return cleaned.substr(0, cleaned.find(" ("));
}

std::optional<std::map<std::string, std::string>> CurrentSongFinder::find_current_song()
{
    const auto answer = currently_playing(spotify_object, kDataError, kUnexpectedError);
    if (!answer || answer->is_null())
        return std::nullopt;
    try {
        if (!answer->is_object())
            throw AnswerError("the answer is not an object");
        if (!answer->contains("item"))
            return std::nullopt;
        if (!is_track(*answer))
            return std::nullopt;
        const auto& item = (*answer)["item"];
        if (!item.is_object())
            throw AnswerError("the answer's item is empty");
        const auto& artist = first_album_artist(item);
        std::map<std::string, std::string> song;
        song["id"] = text_member(item, "id", "item");
        song["name"] = clean_song_name(text_member(item, "name", "item"));
        song["artist"] = text_member(artist, "name", "item.album.artists[0]");
        song["song_url"] = text_member(member(item, "external_urls", "item"), "spotify", "item.external_urls");
        song["artist_url"] = text_member(member(artist, "external_urls", "item.album.artists[0]"), "spotify",
                                         "item.album.artists[0].external_urls");
        return song;
    } catch (const std::exception& failure) {
        Log::print(std::string(kUnexpectedError) + failure.what());
        return std::nullopt;
    }
}

std::map<std::string, int> CurrentSongFinder::get_time_context()
{
    const std::map<std::string, int> zeros{{"elapsed_time", 0}, {"song_length", 0}};
    const char* prefix = "Error retrieving time context: ";
    const auto answer = currently_playing(spotify_object, prefix, prefix);
    if (!answer || answer->is_null())
        return zeros;
    try {
        if (!answer->is_object())
            throw AnswerError("the answer is not an object");
        const auto item = answer->find("item");
        if (item == answer->end() || item->is_null())
            return zeros;
        return {{"elapsed_time", whole_seconds(number_member(*answer, "progress_ms", "the answer"))},
                {"song_length", whole_seconds(number_member(*item, "duration_ms", "item"))}};
    } catch (const std::exception& failure) {
        Log::print(std::string(prefix) + failure.what());
        return zeros;
    }
}

// The track's item while a track plays; nothing (and no line) otherwise.
std::optional<nlohmann::json> CurrentSongFinder::current_album(const char* what)
{
    const auto answer = currently_playing(spotify_object, kDataError, kUnexpectedError);
    if (!answer || answer->is_null())
        return std::nullopt;
    try {
        if (!is_track(*answer))
            return std::nullopt;
        const auto& album = member(member(*answer, "item", "the answer"), "album", "item");
        return nlohmann::json(text_member(album, what, "item.album"));
    } catch (const std::exception& failure) {
        Log::print(std::string(kUnexpectedError) + failure.what());
        return std::nullopt;
    }
}

std::optional<std::string> CurrentSongFinder::get_current_album()
{
    const auto name = current_album("name");
    return name ? std::optional<std::string>(name->get<std::string>()) : std::nullopt;
}

std::optional<std::string> CurrentSongFinder::get_current_albumId()
{
    const auto id = current_album("id");
    return id ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
}

std::optional<double> CurrentSongFinder::get_current_song_duration()
{
    const auto answer = currently_playing(spotify_object, kDataError, kUnexpectedError);
    if (!answer || answer->is_null())
        return std::nullopt;
    try {
        if (!is_track(*answer))
            return std::nullopt;
        return number_member(member(*answer, "item", "the answer"), "duration_ms", "item") / 1000.0;
    } catch (const std::exception& failure) {
        Log::print(std::string(kUnexpectedError) + failure.what());
        return std::nullopt;
    }
}

std::optional<nlohmann::json> CurrentSongFinder::get_current_track_audio_features()
{
    const char* prefix = "An error occurred: ";
    const auto answer = currently_playing(spotify_object, prefix, prefix);
    if (!answer || answer->is_null())
        return std::nullopt;
    try {
        if (!is_track(*answer))
            return std::nullopt;
        const std::string id = text_member(member(*answer, "item", "the answer"), "id", "item");
        const SpotifyResult features = spotify_object->audio_features({id});
        if (features.error) {
            Log::print(prefix + features.error.message);
            return std::nullopt;
        }
        if (!features.body)
            throw AnswerError("the audio features answer is empty");
        const auto& list = member(*features.body, "audio_features", "the audio features answer");
        if (!list.is_array() || list.empty())
            throw AnswerError("the audio features answer lists no track");
        if (list.front().is_null())
            return std::nullopt;
        return list.front();
    } catch (const std::exception& failure) {
        Log::print(prefix + std::string(failure.what()));
        return std::nullopt;
    }
}

namespace {

std::optional<nlohmann::json> top_items(const SpotifyResult& result, const char* web_prefix)
{
    if (result.error) {
        Log::print((result.error.is_web_api_error() ? web_prefix : kUnexpectedError) + result.error.message);
        return std::nullopt;
    }
    try {
        if (!result.body)
            throw AnswerError("the answer is empty");
        const auto& items = member(*result.body, "items", "the answer");
        if (!items.is_array())
            throw AnswerError("the answer's items is not a list");
        return items;
    } catch (const std::exception& failure) {
        Log::print(std::string(kUnexpectedError) + failure.what());
        return std::nullopt;
    }
}

} // namespace

std::optional<nlohmann::json> CurrentSongFinder::current_user_top_artists(int limit, int offset,
                                                                          const std::string& time_range)
{
    if (!spotify_object) {
        Log::print(std::string(kUnexpectedError) + "no Spotify connection");
        return std::nullopt;
    }
    return top_items(spotify_object->current_user_top_artists(limit, offset, time_range),
                     "Error retrieving top artists from Spotify API: ");
}

std::optional<nlohmann::json> CurrentSongFinder::current_user_top_tracks(int limit, int offset,
                                                                         const std::string& time_range)
{
    if (!spotify_object) {
        Log::print(std::string(kUnexpectedError) + "no Spotify connection");
        return std::nullopt;
    }
    return top_items(spotify_object->current_user_top_tracks(limit, offset, time_range),
                     "Error retrieving top tracks from Spotify API: ");
}
