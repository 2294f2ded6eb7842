#include "Core/HttpClient.h"

#include "StubServer.h"
#include "TlsCertificates.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket that never answers: it tells whether anyone connected.
class ConnectionProbe {
public:
    ConnectionProbe()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ConnectionProbe()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }
    // The kernel takes connections into the backlog without accept().
    bool was_connected() const
    {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0)
            return false;
        ::close(connection);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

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
    redirect.headers.emplace_back("X-Redirect-Only", "from the first answer");
    server.route("GET", "/start", redirect);
    StubAnswer target = StubAnswer::text("arrived");
    target.headers.emplace_back("X-Target", "yes");
    server.route("GET", "/target", target);

    const HttpResponse unfollowed = HttpClient::get(url("/start"), 2000);
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.header("X-Redirect-Only"), "from the first answer");
    HttpRequest follow;
    follow.url = url("/start");
    follow.follow_redirects = true;
    const HttpResponse response = HttpClient::send(follow);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived");
    // The headers are the final answer's alone.
    EXPECT_EQ(response.header("X-Target"), "yes");
    EXPECT_EQ(response.header("X-Redirect-Only"), "");
    EXPECT_EQ(response.header("Location"), "");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAddressesAreFetched)
{
    ConnectionProbe probe;
    ASSERT_GT(probe.port(), 0);
    const std::string elsewhere = "127.0.0.1:" + std::to_string(probe.port()) + "/x";
    for (const std::string& address : {"ftp://" + elsewhere, "gopher://" + elsewhere, "dict://" + elsewhere,
                                       "telnet://" + elsewhere, "FTP://" + elsewhere, std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(address);
        const HttpResponse response = HttpClient::get(address, 1000);
        // The client's own check refuses them, before curl is asked.
        EXPECT_EQ(response.error, "Unsupported address (only http and https are fetched)");
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_FALSE(probe.was_connected());

    // Nor does a redirect lead anywhere else.
    for (const std::string& target : {"ftp://" + elsewhere, std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(target);
        StubAnswer redirect = StubAnswer::text("", 302);
        redirect.headers.emplace_back("Location", target);
        server.script("GET", "/away", redirect);
        HttpRequest request;
        request.url = url("/away");
        request.follow_redirects = true;
        request.timeout_ms = 1000;
        const HttpResponse response = HttpClient::send(request);
        // Refused by the client's list of protocols that a redirect may lead to.
        EXPECT_NE(response.error.find("not supported"), std::string::npos) << response.error;
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_FALSE(probe.was_connected());
    EXPECT_TRUE(HttpClient::get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x", 2000).transport_ok());
}

TEST_F(HttpClientTest, AnswerBodiesAreBounded)
{
    const std::string big(HttpRequest::kDefaultMaxBodyBytes + 1, 'x');
    const std::string at_the_bound(HttpRequest::kDefaultMaxBodyBytes, 'y');
    StubAnswer chunked = StubAnswer::text(big);
    chunked.chunked = true;
    server.route("GET", "/announced", StubAnswer::text(big));
    server.route("GET", "/chunked", chunked);
    server.route("GET", "/bound", StubAnswer::text(at_the_bound));

    for (const char* path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        const HttpResponse refused = HttpClient::get(url(path), 4000);
        EXPECT_FALSE(refused.transport_ok());
        EXPECT_EQ(refused.error, "The answer is larger than " + std::to_string(HttpRequest::kDefaultMaxBodyBytes) + " bytes");
        EXPECT_TRUE(refused.body.empty());

        // A picture fetch asks for the larger bound.
        HttpRequest picture;
        picture.url = url(path);
        picture.timeout_ms = 4000;
        picture.max_body_bytes = HttpRequest::kPictureMaxBodyBytes;
        const HttpResponse fetched = HttpClient::send(picture);
        ASSERT_TRUE(fetched.ok()) << fetched.error;
        EXPECT_EQ(fetched.body.size(), big.size());
    }
    const HttpResponse bound = HttpClient::get(url("/bound"), 4000);
    ASSERT_TRUE(bound.ok()) << bound.error;
    EXPECT_EQ(bound.body.size(), at_the_bound.size());
}

TEST(HttpClientCredentials, OnlyHttpsOrThisMachineMayCarryCredentials)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://lumetto-default-rtdb.firebaseio.com", true},
        {"HTTPS://oauth2.googleapis.com/token", true},
        {"http://127.0.0.1:9000", true},
        {"http://127.4.5.6/x", true},
        {"http://localhost:8760/", true},
        {"HTTP://LOCALHOST/", true},
        {"http://[::1]:8760/", true},
        {"http://lumetto-default-rtdb.firebaseio.com", false},
        {"http://10.0.0.7:9000", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://127.0.0.1@example.com/", false},
        {"ftp://127.0.0.1/", false},
        {"127.0.0.1:9000", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpClient::may_carry_credentials(c.url), c.allowed) << c.url;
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
    TempDir dir;
    TlsCertificates certificates(dir.path());
    struct Case {
        const char* name;
        StubServer::TlsFiles files;
        bool trusted;
    };
    const Case cases[] = {
        {"issued for this address by the trusted authority", certificates.issued_for("127.0.0.1", "good"), true},
        {"issued for another host", certificates.issued_for("api.example.com", "wrong-host"), false},
        {"signed by itself", certificates.self_signed("127.0.0.1", "self-signed"), false},
    };
    ASSERT_TRUE(certificates.ok()) << certificates.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer server(c.files);
        ASSERT_GT(server.port(), 0);
        server.route("GET", "/", StubAnswer::text("hi"));
        HttpRequest request;
        request.url = server.base_url() + "/";
        request.timeout_ms = 4000;
        request.ca_file = certificates.authority_file();
        const HttpResponse response = HttpClient::send(request);
        if (c.trusted) {
            ASSERT_TRUE(response.ok()) << response.error;
            EXPECT_EQ(response.body, "hi");
        } else {
            EXPECT_FALSE(response.transport_ok());
            EXPECT_EQ(server.count("GET", "/"), 0u);
        }
    }

    // The system's store knows nothing of the test authority.
    StubServer server(cases[0].files);
    server.route("GET", "/", StubAnswer::text("hi"));
    EXPECT_FALSE(HttpClient::get(server.base_url() + "/", 4000).transport_ok());
    EXPECT_EQ(server.count("GET", "/"), 0u);
}

} // namespace
