// The guards every local service of ours keeps against the web pages in the
// user's browser and against other programs on the machine.
#include "StubServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One request with exactly these headers (no Host unless given), as a
// browser or another program may send it; the status line's code, or 0.
int raw_status(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[256] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
        if (n > 12 && std::string(buffer, 9) == "HTTP/1.1 ")
            status = std::atoi(buffer + 9);
    }
    ::close(fd);
    return status;
}

int status_with(StubServer& server, const std::string& method, const std::string& path, const httplib::Headers& headers,
                const std::string& body = "")
{
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body = body;
    if (!body.empty())
        request.headers.emplace("Content-Type", "application/json");
    const httplib::Result answer = client.send(request);
    return answer ? answer->status : 0;
}

class StubServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(server.port(), 0);
        server.route("GET", "/data", StubAnswer::json(R"({"secret":"kept"})"));
        server.route("POST", "/data", StubAnswer::json("{}"));
        server.route("GET", "/page", StubAnswer::text("a page for browsers"));
        server.allow_foreign_origins("/page");
    }
    std::string port() const { return std::to_string(server.port()); }

    StubServer server;
};

} // namespace

// A web page that rebinds its own name to 127.0.0.1 reaches the service
// with its own name in Host: it gets nothing.
TEST_F(StubServerTest, OnlyALoopbackNameWithTheServicesPortIsAnswered)
{
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + port(), 200},
        {"localhost:" + port(), 200},
        {"LOCALHOST:" + port(), 200},
        {"[::1]:" + port(), 200},
        {"[::ffff:127.0.0.1]:" + port(), 200},
        {"attacker.example:" + port(), 403},
        {"127.0.0.1.attacker.example:" + port(), 403},
        {"localhost.attacker.example", 403},
        {"127.0.0.1", 403},                                   // the port of another service
        {"127.0.0.1:" + std::to_string(server.port() + 1), 403},
        {"127.0.0.1:" + port() + "x", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(status_with(server, "GET", "/data", {{"Host", c.host}}), c.status);
    }
    EXPECT_EQ(raw_status(server.port(), "GET /data HTTP/1.1\r\nConnection: close\r\n\r\n"), 403) << "no Host at all";
    EXPECT_EQ(server.requests().size(), 5u) << "refused requests reach no route and no log";
}

TEST_F(StubServerTest, ForeignOriginsAreRefusedExceptOnPagesForBrowsers)
{
    const struct {
        std::string method;
        std::string path;
        std::string origin;
        int status;
    } cases[] = {
        {"GET", "/data", "", 200},
        {"GET", "/data", "http://127.0.0.1:" + port(), 200},
        {"POST", "/data", "http://localhost:" + port(), 200},
        {"GET", "/data", "https://attacker.example", 403},
        {"POST", "/data", "http://attacker.example", 403},
        {"GET", "/data", "null", 403},
        {"GET", "/data", "http://127.0.0.1:" + std::to_string(server.port() + 1), 403}, // another local service's page
        {"GET", "/data", "https://127.0.0.1:" + port(), 403},                             // not this server's scheme
        {"OPTIONS", "/data", "http://attacker.example", 403},
        {"GET", "/page", "https://attacker.example", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " from " + c.origin);
        httplib::Headers headers;
        if (!c.origin.empty())
            headers.emplace("Origin", c.origin);
        EXPECT_EQ(status_with(server, c.method, c.path, headers, c.method == "POST" ? "{}" : ""), c.status);
    }
}

TEST_F(StubServerTest, ABodyLargerThanTheCapIsRefusedUnread)
{
    const std::string fits(StubServer::kMaxBodyBytes, 'a');
    const std::string too_big(StubServer::kMaxBodyBytes + 1, 'a');
    EXPECT_EQ(status_with(server, "POST", "/data", {}, fits), 200);
    EXPECT_EQ(status_with(server, "POST", "/data", {}, too_big), 413);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), fits.size());
}

// Three 300 MB requests once kept a stand-in at a gigabyte: the log keeps
// the newest requests within its bounds, and still counts them all.
TEST_F(StubServerTest, TheRequestLogKeepsTheNewestWithinItsBounds)
{
    httplib::Client client("127.0.0.1", server.port());
    const size_t many = StubServer::kLogEntries + 25;
    for (size_t i = 0; i < many; ++i)
        ASSERT_TRUE(client.Get(("/data?n=" + std::to_string(i)).c_str()));
    std::vector<RecordedRequest> kept = server.requests();
    ASSERT_EQ(kept.size(), StubServer::kLogEntries);
    EXPECT_EQ(kept.front().param("n"), "25");
    EXPECT_EQ(kept.back().param("n"), std::to_string(many - 1));
    EXPECT_EQ(server.total_requests(), many);
    EXPECT_EQ(server.count("GET", "/data"), many) << "counts go past the log's window";

    server.clear_requests();
    const std::string body(StubServer::kMaxBodyBytes, 'b');
    const size_t fitting = StubServer::kLogBodyBytes / body.size();
    for (size_t i = 0; i < fitting + 3; ++i)
        ASSERT_EQ(status_with(server, "POST", "/data", {}, body), 200);
    kept = server.requests();
    size_t bytes = 0;
    for (const RecordedRequest& request : kept)
        bytes += request.body.size();
    EXPECT_LE(bytes, StubServer::kLogBodyBytes);
    EXPECT_EQ(kept.size(), fitting);
}

// A stand-in that shared its port with SO_REUSEPORT would let another
// program (another test, a second stack) bind the same port and take some
// of its connections, unseen by either.
TEST_F(StubServerTest, NoOtherSocketCanShareItsPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "a socket with SO_REUSEPORT could bind the stand-in's port";
    ::close(fd);

    StubServer second(server.port());
    EXPECT_EQ(second.port(), -1) << "a second stand-in bound the same port";
}
