#pragma once

#include <memory>
#include <variant>

class AppleMusicSocketListener;
class LocalPlayerSnapshot;
class SpotifyWebApi;

// The platform client a generation session is built with: the Spotify Web API
// client, the Apple Music listener (kept, not read), or the local player's
// snapshot. Empty when there is none; a session whose platform needs a client
// of another kind fails to build.
using SessionClient = std::variant<std::monostate, std::shared_ptr<SpotifyWebApi>,
                                   std::shared_ptr<AppleMusicSocketListener>, std::shared_ptr<LocalPlayerSnapshot>>;
