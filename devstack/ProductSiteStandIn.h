#pragma once

#include "StubServer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DatabaseStandIn;

// Stand-in for the product web site in the local stack: the home page, the
// download page the application opens when it needs an update, and the
// Apple Music pages, opened with ?user_id=<uid>.
//
// With a database, the Apple Music pages do what the product's pages do for
// the application, with a made-up catalogue in place of Apple's MusicKit:
// the login page writes users/<uid>/appleMusic/userToken when the user
// presses "Allow", and the player page plays a list of tracks, keeping
// users/<uid>/player/apple/nowPlaying (track, sinceFirstSeenMs, durationMs,
// storefrontId) up to date every second and moving on at the end of a
// track. Without one they say that Apple Music is not available.
class ProductSiteStandIn {
public:
    struct AppleTrack {
        std::string id;
        std::string name;
        std::string artist;
        long long duration_ms;
    };
    static const std::vector<AppleTrack>& apple_tracks();

    explicit ProductSiteStandIn(int port = 0, DatabaseStandIn* database = nullptr);
    ~ProductSiteStandIn();
    ProductSiteStandIn(const ProductSiteStandIn&) = delete;
    ProductSiteStandIn& operator=(const ProductSiteStandIn&) = delete;

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // Brings every user's now-playing record up to date (the player does it
    // once a second by itself).
    void publish_now_playing();

private:
    struct Playing {
        size_t track = 0;
        long long since_ms = 0; // steady clock: when the track began
    };

    StubAnswer login_page(const RecordedRequest& request);
    StubAnswer allow(const RecordedRequest& request);
    StubAnswer player_page(const RecordedRequest& request);
    StubAnswer player_command(const RecordedRequest& request, const std::string& command);
    // The uid of the request when it names a user of the database; empty otherwise.
    std::string known_user(const RecordedRequest& request) const;
    void tick();

    DatabaseStandIn* database_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Playing> players_; // uid -> what plays for that user
    std::thread ticker_;
    StubServer server_;
};
