#include "ProductSiteStandIn.h"

#include "Core/HttpClient.h"
#include "DatabaseStandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using nlohmann::json;

namespace {

class ProductSiteStandInTest : public ::testing::Test {
protected:
    void SetUp() override { database.put("users/uid-1", {{"email", "a@b.example"}, {"user_id", "alice"}}); }

    HttpResponse get(const std::string& path) { return HttpClient::get(site.base_url() + path, 5000); }
    HttpResponse post(const std::string& path, const std::string& form)
    {
        HttpRequest request;
        request.method = "POST";
        request.url = site.base_url() + path;
        request.body = form;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.timeout_ms = 5000;
        return HttpClient::send(request);
    }
    json now_playing() const { return database.value_at("users/uid-1/player/apple/nowPlaying"); }

    DatabaseStandIn database;
    ProductSiteStandIn site{0, &database};
};

} // namespace

TEST_F(ProductSiteStandInTest, LoginPageWritesTheUserTokenWhenAllowed)
{
    EXPECT_EQ(get("/music_login.html?user_id=nobody").body.find("<form"), std::string::npos);
    const HttpResponse login = get("/music_login.html?user_id=uid-1");
    ASSERT_TRUE(login.ok());
    EXPECT_NE(login.body.find("action=\"/music_login/allow\""), std::string::npos);
    EXPECT_TRUE(database.value_at("users/uid-1/appleMusic").is_null()) << "nothing before the user allows it";

    EXPECT_TRUE(post("/music_login/allow", "user_id=uid-1").ok());
    const json token = database.value_at("users/uid-1/appleMusic/userToken");
    ASSERT_TRUE(token.is_string());
    EXPECT_FALSE(token.get<std::string>().empty());
    // Other users and made-up ones stay untouched.
    post("/music_login/allow", "user_id=ghost");
    post("/music_login/allow", "user_id=users%2Fuid-1");
    EXPECT_TRUE(database.value_at("users/ghost").is_null());
    EXPECT_EQ(database.tree()["users"].size(), 1u);
}

TEST_F(ProductSiteStandInTest, PlayerPageKeepsTheNowPlayingRecord)
{
    EXPECT_NE(get("/music_player.html?user_id=uid-1").body.find("Connect Apple Music in Lumetto first"), std::string::npos);
    post("/music_login/allow", "user_id=uid-1");

    const HttpResponse played = post("/music_player/play", "user_id=uid-1&track=1");
    EXPECT_EQ(played.status, 303);
    EXPECT_EQ(played.header("Location"), "/music_player.html?user_id=uid-1");
    const ProductSiteStandIn::AppleTrack& track = ProductSiteStandIn::apple_tracks()[1];
    json record = now_playing();
    ASSERT_TRUE(record.is_object()) << record.dump();
    EXPECT_EQ(record["track"], json({{"id", track.id}, {"name", track.name}, {"artist", track.artist}, {"durationMs", track.duration_ms}}));
    EXPECT_EQ(record["durationMs"], track.duration_ms);
    EXPECT_EQ(record["storefrontId"], "us");
    const long long first = record["sinceFirstSeenMs"].get<long long>();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 2000);
    EXPECT_NE(get("/music_player.html?user_id=uid-1").body.find(track.artist), std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    site.publish_now_playing();
    EXPECT_GE(now_playing()["sinceFirstSeenMs"].get<long long>(), first + 250) << "the position advances";

    post("/music_player/next", "user_id=uid-1");
    EXPECT_EQ(now_playing()["track"]["id"], ProductSiteStandIn::apple_tracks()[2].id);
    post("/music_player/stop", "user_id=uid-1");
    EXPECT_TRUE(now_playing().is_null());
}
