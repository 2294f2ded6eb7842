#include "SpotifyStandIn.h"

#include "Core/HttpClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>

using nlohmann::json;

namespace {

const char* const kRedirect = "http://127.0.0.1:5999/callback";

class SpotifyStandInTest : public ::testing::Test {
protected:
    std::string authorize_url(const std::string& state) const
    {
        return spotify.accounts_base_url() + "/authorize?client_id=client&response_type=code&redirect_uri=" +
               HttpClient::url_encode(kRedirect) + "&scope=streaming%20user-read-email&state=" + HttpClient::url_encode(state) +
               "&show_dialog=true";
    }

    // The Web API's playback state: (track id, progress ms, playing).
    std::tuple<std::string, long long, bool> now_playing()
    {
        const HttpResponse answer = HttpClient::get(spotify.api_base_url() + "/me/player/currently-playing", 5000,
                                                    {{"Authorization", "Bearer " + token}});
        const json body = json::parse(answer.body, nullptr, false);
        if (!answer.ok() || !body.is_object())
            return {"", -1, false};
        return {body["item"]["id"].get<std::string>(), body["progress_ms"].get<long long>(), body["is_playing"].get<bool>()};
    }

    long send(const std::string& method, const std::string& command)
    {
        HttpRequest request;
        request.method = method;
        request.url = spotify.api_base_url() + "/me/player/" + command;
        request.headers = {{"Authorization", "Bearer " + token}};
        request.timeout_ms = 5000;
        return HttpClient::send(request).status;
    }

    SpotifyStandIn spotify{"client", "secret", kRedirect};
    std::string token = spotify.issue_token();
    std::atomic<long long> clock_ms{1000000};
};

} // namespace

TEST_F(SpotifyStandInTest, ConsentPageButtonsLeadToTheRedirect)
{
    spotify.set_consent_page(true);
    const std::string state = "st<\"&>1";
    const HttpResponse page = HttpClient::get(authorize_url(state), 5000);
    ASSERT_TRUE(page.ok());
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"st&lt;&quot;&amp;&gt;1\""), std::string::npos) << "the state travels escaped";
    EXPECT_EQ(page.body.find(state), std::string::npos);
    EXPECT_EQ(spotify.consent_pages_shown(), 1);

    // What the browser sends for each button: the form's fields and the choice.
    const std::string form = "/authorize/decision?client_id=client&response_type=code&redirect_uri=" +
                             HttpClient::url_encode(kRedirect) + "&state=" + HttpClient::url_encode(state);
    const HttpResponse agreed = HttpClient::get(spotify.accounts_base_url() + form + "&choice=agree", 5000);
    EXPECT_EQ(agreed.status, 302);
    EXPECT_TRUE(std::regex_match(agreed.header("Location"),
                                 std::regex(R"(http://127\.0\.0\.1:5999/callback\?code=code-[^&]+&state=st%3C%22%26%3E1)")))
        << agreed.header("Location");
    const HttpResponse cancelled = HttpClient::get(spotify.accounts_base_url() + form + "&choice=cancel", 5000);
    EXPECT_EQ(cancelled.header("Location"), std::string(kRedirect) + "?error=access_denied&state=st%3C%22%26%3E1");
    // The decision checks the client like the page did.
    EXPECT_EQ(HttpClient::get(spotify.accounts_base_url() + "/authorize/decision?client_id=other&redirect_uri=" +
                                  HttpClient::url_encode(kRedirect) + "&choice=agree",
                              5000)
                  .status,
              400);
}

TEST_F(SpotifyStandInTest, WithoutThePageTheUserDecidesAtOnce)
{
    const HttpResponse answer = HttpClient::get(authorize_url("s1"), 5000);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location").rfind(std::string(kRedirect) + "?code=", 0), 0u);
}

TEST_F(SpotifyStandInTest, AListPlaysInRealTimeAndFollowsTheCommands)
{
    spotify.set_clock([this] { return clock_ms.load(); });
    spotify.play_list({SpotifyStandIn::track("one", "One", 60000), SpotifyStandIn::track("two", "Two", 30000)});
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("one"), 0LL, true));

    clock_ms += 59000;
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("one"), 59000LL, true));
    clock_ms += 5000; // past the end of the first song
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("two"), 4000LL, true));

    EXPECT_EQ(send("PUT", "pause"), 204);
    clock_ms += 10000;
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("two"), 4000LL, false));
    EXPECT_EQ(send("PUT", "play"), 204);
    clock_ms += 1000;
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("two"), 5000LL, true));

    EXPECT_EQ(send("POST", "next"), 204); // the list loops
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("one"), 0LL, true));
    clock_ms += 20000;
    EXPECT_EQ(send("POST", "previous"), 204); // well into a song: back to its start
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("one"), 0LL, true));
    EXPECT_EQ(send("POST", "previous"), 204); // at its start: the song before
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("two"), 0LL, true));
    EXPECT_EQ(send("PUT", "seek?position_ms=12000"), 204);
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("two"), 12000LL, true));

    // A fixed state ends the list.
    spotify.play(SpotifyStandIn::track("fixed", "Fixed", 100000), 7000);
    clock_ms += 50000;
    EXPECT_EQ(now_playing(), std::make_tuple(std::string("fixed"), 7000LL, true));
}
