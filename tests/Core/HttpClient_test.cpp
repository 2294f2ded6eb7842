#include "Core/HttpClient.h"

#include "StubServer.h"

#include <gtest/gtest.h>


namespace {

class HttpClientTest : public ::testing::Test {
protected:
    StubServer server;
    std::string url(const std::string& path) const { return server.base_url() + path; }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheAnswer)
{
    server.route("PATCH", "/thing", [](const RecordedRequest& request) {
        StubAnswer answer = StubAnswer::json("{\"echo\":\"" + request.body + "\"}", 201);
        answer.headers.emplace_back("X-Reply", "yes");
        return answer;
    });
    HttpRequest request;
    request.method = "PATCH";
    request.url = url("/thing?x=1");
    request.headers = {{"X-Test", "abc"}};
    request.body = "payload";
    const HttpResponse response = HttpClient::send(request);

    ASSERT_TRUE(response.transport_ok()) << response.error;
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"echo":"payload"})");
    EXPECT_EQ(response.header("x-reply"), "yes");
    const auto received = server.requests("PATCH", "/thing");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("X-Test"), "abc");
    EXPECT_EQ(received[0].query, "x=1");
    EXPECT_EQ(received[0].body, "payload");
}

TEST_F(HttpClientTest, FailingStatusIsAnAnswerNotATransportError)
{
    server.route("GET", "/missing", StubAnswer::json(R"({"error":"nope"})", 404));
    const HttpResponse response = HttpClient::get(url("/missing"), 2000);
    EXPECT_TRUE(response.transport_ok());
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.describe_failure(), "HTTP 404");
}

TEST_F(HttpClientTest, TransportFailuresComeBackAsErrorsWithoutStatus)
{
    struct Case {
        const char* name;
        StubAnswer answer;
        long timeout_ms;
    };
    const Case cases[] = {
        {"time-out", StubAnswer::delayed(2000, StubAnswer::json("{}")), 200},
        {"dropped connection", StubAnswer::dropped(), 2000},
    };
    for (const Case& c : cases) {
        server.script("GET", "/fault", c.answer);
        const HttpResponse response = HttpClient::get(url("/fault"), c.timeout_ms);
        EXPECT_FALSE(response.transport_ok()) << c.name;
        EXPECT_EQ(response.status, 0) << c.name;
        EXPECT_TRUE(response.body.empty()) << c.name;
    }
}

TEST(HttpClientNoServer, RefusedConnectionAndBadUrlAreErrors)
{
    // Port 1 on loopback is never ours: the connection is refused at once.
    EXPECT_FALSE(HttpClient::get("http://127.0.0.1:1/x", 2000).transport_ok());
    EXPECT_FALSE(HttpClient::get("", 2000).transport_ok());
    EXPECT_FALSE(HttpClient::get("not a url", 2000).transport_ok());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked)
{
    StubAnswer redirect = StubAnswer::text("", 302);
    redirect.headers.emplace_back("Location", "/target");
    server.route("GET", "/start", redirect);
    server.route("GET", "/target", StubAnswer::text("arrived"));

    EXPECT_EQ(HttpClient::get(url("/start"), 2000).status, 302);
    HttpRequest follow;
    follow.url = url("/start");
    follow.follow_redirects = true;
    const HttpResponse response = HttpClient::send(follow);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived");
}

TEST_F(HttpClientTest, PostJsonSetsTheContentType)
{
    server.route("POST", "/json", StubAnswer::json("{}"));
    HttpClient::post_json(url("/json"), R"({"a":1})", 2000, {{"Authorization", "Bearer t"}});
    const auto received = server.requests("POST", "/json");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(received[0].body, R"({"a":1})");
}

TEST(HttpClientEncoding, UrlAndFormEncoding)
{
    EXPECT_EQ(HttpClient::url_encode("a b&c=d/é~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
    EXPECT_EQ(HttpClient::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "x+y"}}),
              "grant_type=refresh_token&refresh_token=x%2By");
}

TEST(HttpClientTls, CertificateChecksStayOn)
{
    // A TLS handshake with a plain-HTTP server fails instead of being skipped.
    StubServer plain;
    plain.route("GET", "/", StubAnswer::text("hi"));
    const HttpResponse response =
        HttpClient::get("https://127.0.0.1:" + std::to_string(plain.port()) + "/", 2000);
    EXPECT_FALSE(response.transport_ok());
}

} // namespace
