#pragma once

#include "Handlers/AppleMusicSocketListener.h"

#include <optional>
#include <string>

// What the product's Apple Music player page tells the listener: a JSON
// object whose `type` "nowPlaying" carries the track's `id`, `name`,
// `artist`, `album`, `duration_ms` and `position_ms`. Missing names read as
// "Unknown Song", "Unknown Artist" and "Unknown Album"; the two times may
// come as numbers or as digit texts and are held between 0 and a week.
class AppleNowPlayingMessage {
public:
    // A week: far beyond any track, and small enough that the clock's
    // millisecond arithmetic cannot overflow.
    static constexpr long long kMaxTrackMs = 7LL * 24 * 3600 * 1000;

    // The track of a "nowPlaying" message received at `now`; nothing for a
    // message of another type. Throws std::runtime_error, in a line of
    // bounded length, for a message that is not a JSON object or holds
    // wrongly typed values. An empty message reads as an empty object.
    static std::optional<AppleMusicSocketListener::Latest> read(const std::string& text, double now);
};
