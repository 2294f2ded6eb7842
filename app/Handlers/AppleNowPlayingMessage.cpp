#include "Handlers/AppleNowPlayingMessage.h"

#include "Core/Env.h"
#include "Core/JsonValues.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

using nlohmann::json;

namespace {

const char* const kUnknownSong = "Unknown Song";
const char* const kUnknownArtist = "Unknown Artist";
const char* const kUnknownAlbum = "Unknown Album";

// A text value of the message: absent or null gives the empty string.
std::string text_value(const json& message, const char* key)
{
    const auto it = message.find(key);
    if (it == message.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::runtime_error(std::string(key) + " is not a string: " + JsonValues::describe(*it));
    return it->get<std::string>();
}

std::string text_or(const json& message, const char* key, const char* fallback)
{
    std::string text = text_value(message, key);
    return text.empty() ? std::string(fallback) : text;
}

long long track_ms(const json& message, const char* key)
{
    return std::clamp<long long>(JsonValues::whole_number(message, key), 0, AppleNowPlayingMessage::kMaxTrackMs);
}

// The JSON reader's own error, with the text it quotes (between the first
// and the last single quote) cut as the now-playing source cuts values.
std::string reader_error(const std::string& what)
{
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (open == std::string::npos || close <= open)
        return JsonValues::shortened(what);
    return what.substr(0, open + 1) + JsonValues::shortened(what.substr(open + 1, close - open - 1)) +
           what.substr(close);
}

// Parses a message; a failure names what was wrong in a line of bounded length.
json parse_message(const std::string& text)
{
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(reader_error(e.what()));
    }
}

} // namespace

std::optional<AppleMusicSocketListener::Latest> AppleNowPlayingMessage::read(const std::string& text, double now)
{
    const json message = text.empty() ? json::object() : parse_message(text);
    if (!message.is_object())
        throw std::runtime_error("the message is not a JSON object");
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get<std::string>() != "nowPlaying")
        return std::nullopt;

    AppleMusicSocketListener::Latest track;
    track.id = trim_copy(text_value(message, "id"));
    track.name = text_or(message, "name", kUnknownSong);
    track.artist = text_or(message, "artist", kUnknownArtist);
    track.album = text_or(message, "album", kUnknownAlbum);
    track.duration_ms = track_ms(message, "duration_ms");
    track.position_ms = track_ms(message, "position_ms");
    track.updated_at = now;
    return track;
}
