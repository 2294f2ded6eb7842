// The door of the Firebase Auth emulator, against the real emulator: it lets
// this machine's programs and the emulator's own pages through, and nothing
// a web page in the user's browser sends.
#include "AuthEmulatorProxy.h"

#include "StackPorts.h"
#include "support/AuthEmulator.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

auto* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

struct Answer {
    int status = 0;
    json body;
    httplib::Headers headers;
};

Answer call(int port, const std::string& method, const std::string& path, const json& body = nullptr,
            httplib::Headers headers = {})
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    if (!body.is_null()) {
        request.body = body.dump();
        request.headers.emplace("Content-Type", "application/json");
    }
    const httplib::Result answer = client.send(request);
    if (!answer)
        return {};
    return {answer->status, json::parse(answer->body, nullptr, false), answer->headers};
}

std::string identity(const std::string& call) { return "/identitytoolkit.googleapis.com/v1/accounts:" + call + "?key=any"; }

class AuthEmulatorProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(door.port(), 0);
        emulator_port = std::stoi(AuthEmulatorEnvironment::emulator().host().substr(10));
        door.set_target(emulator_port);
    }

    AuthEmulatorProxy door;
    int emulator_port = 0;
};

} // namespace

TEST_F(AuthEmulatorProxyTest, TheApplicationsCallsPassAndTheMailLinksNameTheDoor)
{
    const std::string email = AuthEmulator::unique_email("door");
    const Answer signed_up =
        call(door.port(), "POST", identity("signUp"), {{"email", email}, {"password", "door-pw-1"}, {"returnSecureToken", true}});
    ASSERT_EQ(signed_up.status, 200) << signed_up.body.dump();
    const Answer sent = call(door.port(), "POST", identity("sendOobCode"),
                             {{"requestType", "VERIFY_EMAIL"}, {"idToken", signed_up.body["idToken"]}});
    ASSERT_EQ(sent.status, 200) << sent.body.dump();

    const Answer codes = call(door.port(), "GET", "/emulator/v1/projects/demo-lumetto/oobCodes");
    ASSERT_EQ(codes.status, 200);
    std::string link;
    for (const json& code : codes.body["oobCodes"])
        if (code.value("email", "") == email)
            link = code.value("oobLink", "");
    ASSERT_EQ(link.rfind("http://127.0.0.1:" + std::to_string(door.port()) + "/emulator/action?", 0), 0u)
        << "the link leads through the door: " << link;
    EXPECT_EQ(door.public_text("http://127.0.0.1:" + std::to_string(emulator_port) + "/x"),
              "http://127.0.0.1:" + std::to_string(door.port()) + "/x");

    // Opened in a browser: a navigation, which carries no Origin.
    const Answer opened = call(door.port(), "GET", link.substr(link.find("/emulator/action")));
    EXPECT_EQ(opened.status, 200) << opened.body.dump();
    const Answer looked_up = call(door.port(), "POST", identity("lookup"), {{"idToken", signed_up.body["idToken"]}});
    EXPECT_TRUE(looked_up.body["users"][0].value("emailVerified", false));
    EXPECT_TRUE(door.server().requests().empty()) << "no request, and no password, is kept";
}

// A page that reads the emulator's account list reads every password.
TEST_F(AuthEmulatorProxyTest, WhatAWebPageSendsIsRefusedBeforeTheEmulatorSeesIt)
{
    const std::string list = "/identitytoolkit.googleapis.com/v1/projects/demo-lumetto/accounts:query";
    const std::string own_origin = "http://127.0.0.1:" + std::to_string(door.port());
    const struct {
        const char* name;
        std::string method;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"this machine's program", "POST", {{"Authorization", "Bearer owner"}}, 200},
        {"the emulator's own page", "POST", {{"Authorization", "Bearer owner"}, {"Origin", own_origin}}, 200},
        {"another site's page", "POST", {{"Authorization", "Bearer owner"}, {"Origin", "https://attacker.example"}}, 403},
        {"its preflight", "OPTIONS", {{"Origin", "https://attacker.example"}, {"Access-Control-Request-Method", "POST"}}, 403},
        {"a rebound name", "POST", {{"Authorization", "Bearer owner"}, {"Host", "attacker.example:" + std::to_string(door.port())}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call(door.port(), c.method, list, c.method == "POST" ? json::object() : json(), c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body.dump();
        if (c.status == 403) {
            EXPECT_FALSE(answer.body.contains("userInfo")) << "no account reached the page";
            bool cors = false;
            for (const auto& [name, value] : answer.headers)
                cors = cors || name == "Access-Control-Allow-Origin";
            EXPECT_FALSE(cors);
        }
    }
}

TEST_F(AuthEmulatorProxyTest, AnEmulatorThatIsGoneIsAnsweredWithAnError)
{
    door.set_target(StackPorts::free_port());
    const Answer answer = call(door.port(), "POST", identity("signInWithPassword"), {{"email", "a@b.example"}, {"password", "x"}});
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body["error"].value("message", ""), "the Firebase Auth emulator does not answer");
}
