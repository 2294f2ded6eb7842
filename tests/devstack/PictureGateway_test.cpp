// The local stack's picture gateway in front of the two picture engines it
// speaks, each played by a stand-in written from the engine's published API.
#include "PictureGateway.h"

#include "A1111StandIn.h"
#include "Core/HttpClient.h"
#include "Core/ManualTimeSource.h"
#include "Handlers/GenerationHandler.h"
#include "OpenAIImagesStandIn.h"
#include "support/EnvGuard.h"
#include "StackPorts.h"
#include "support/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

using nlohmann::json;
using Engine = PictureGateway::Engine;
namespace fs = std::filesystem;

namespace {

const char* const kAppKey = "sd-local-app-key";
const char* const kEngineKey = "sk-engine-key-never-shown";

// One engine of the gateway, played by its stand-in, with the engine's
// faults named the same way for both.
class EngineRig {
public:
    enum class Trouble { ServerError, Refusal, NotJson, NoPicture, NotAPicture, Oversized, Slow };

    explicit EngineRig(Engine engine) : engine_(engine)
    {
        if (engine == Engine::A1111)
            a1111_ = std::make_unique<A1111StandIn>();
        else {
            openai_ = std::make_unique<OpenAIImagesStandIn>();
            openai_->set_expected_key(std::string(kEngineKey));
        }
    }

    Engine engine() const { return engine_; }
    const char* name() const { return PictureGateway::name_of(engine_); }
    std::string url() const { return a1111_ ? a1111_->base_url() : openai_->base_url(); }
    // The picture size the gateway asks this engine for.
    QSize asked_size() const { return a1111_ ? QSize(1024, 720) : QSize(1024, 1024); }

    void next(Trouble trouble, int value = 0)
    {
        using A = A1111StandIn::Fault;
        using O = OpenAIImagesStandIn::Fault;
        switch (trouble) {
        case Trouble::ServerError:
            a1111_ ? a1111_->fail_next(A::ServerError) : openai_->fail_next(O::Status, 1, 500);
            break;
        case Trouble::Refusal:
            a1111_ ? a1111_->fail_next(A::Validation) : openai_->fail_next(O::ContentPolicy);
            break;
        case Trouble::NotJson:
            a1111_ ? a1111_->fail_next(A::NotJson) : openai_->fail_next(O::NotJson);
            break;
        case Trouble::NoPicture:
            a1111_ ? a1111_->fail_next(A::NoImages) : openai_->fail_next(O::EmptyData);
            break;
        case Trouble::NotAPicture:
            a1111_ ? a1111_->fail_next(A::NotAPicture) : openai_->fail_next(O::Oversized, 1, 64);
            break;
        case Trouble::Oversized:
            a1111_ ? a1111_->fail_next(A::Oversized, 1, value) : openai_->fail_next(O::Oversized, 1, value);
            break;
        case Trouble::Slow:
            a1111_ ? a1111_->fail_next(A::Delay, 1, value) : openai_->fail_next(O::Delay, 1, value);
            break;
        }
    }
    // The message and status each engine gives for the refusal and the server error.
    std::pair<int, std::string> refusal() const
    {
        return a1111_ ? std::make_pair(422, std::string("ensure this value is less than or equal to 150"))
                      : std::make_pair(400, std::string("Your request was rejected as a result of our safety system."));
    }
    std::pair<int, std::string> server_error() const
    {
        return a1111_ ? std::make_pair(500, std::string("CUDA out of memory. Tried to allocate 2.00 GiB"))
                      : std::make_pair(500, std::string("The server had an error while processing your request. Sorry about that!"));
    }
    size_t requests() const { return a1111_ ? a1111_->received().size() : openai_->received().size(); }
    json last_body() const { return a1111_ ? a1111_->received().back() : openai_->received().back().body; }
    std::string last_authorization() const { return a1111_ ? "" : openai_->received().back().authorization; }
    OpenAIImagesStandIn* openai() { return openai_.get(); }

private:
    Engine engine_;
    std::unique_ptr<A1111StandIn> a1111_;
    std::unique_ptr<OpenAIImagesStandIn> openai_;
};

class PictureGatewayTest : public ::testing::TestWithParam<Engine> {
protected:
    std::unique_ptr<PictureGateway> gateway(const std::function<void(PictureGateway::Options&)>& adjust = {})
    {
        PictureGateway::Options options;
        options.engine = engine.engine();
        options.engine_url = engine.url();
        options.engine_key = engine.engine() == Engine::OpenAIImages ? kEngineKey : "";
        options.pictures_dir = dir.file("pictures");
        options.expected_key = std::string(kAppKey);
        if (adjust)
            adjust(options);
        return std::make_unique<PictureGateway>(options);
    }

    // The application's request for one picture, as the text-to-image client sends it.
    static json app_request(const std::string& prompt, const std::string& key = kAppKey)
    {
        return {{"key", key},
                {"model_id", "absolutereality-v181"},
                {"prompt", prompt},
                {"negative_prompt", "blurry, watermark"},
                {"width", 1024},
                {"height", 720},
                {"samples", 1},
                {"num_inference_steps", 28},
                {"guidance_scale", 7.5}};
    }

    struct Answer {
        long status;
        json body;
    };
    static Answer ask(PictureGateway& service, const json& request)
    {
        const HttpResponse answer =
            HttpClient::post_json(service.base_url() + PictureGateway::kPath, request.dump(), 20000);
        return {answer.status, json::parse(answer.body, nullptr, false)};
    }

    EngineRig engine{GetParam()};
    TempDir dir;
};

std::string engine_name(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param == Engine::A1111 ? "A1111" : "OpenAIImages";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, PictureGatewayTest, ::testing::Values(Engine::A1111, Engine::OpenAIImages), engine_name);

TEST_P(PictureGatewayTest, APromptBecomesAPictureAtTheAddressInOutput)
{
    auto service = gateway();
    const Answer answer = ask(*service, app_request("a lighthouse in a storm, waves breaking"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_TRUE(answer.body.is_object() && answer.body["output"].is_array() && answer.body["output"].size() == 1)
        << answer.body.dump();
    EXPECT_EQ(answer.body.value("status", ""), "success");
    const std::string address = answer.body["output"][0].get<std::string>();
    EXPECT_EQ(address.rfind(service->base_url() + "/images/", 0), 0u) << address;

    const HttpResponse fetched = HttpClient::get(address, 10000);
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(reinterpret_cast<const uchar*>(fetched.body.data()), static_cast<int>(fetched.body.size())));
    EXPECT_EQ(picture.size(), engine.asked_size());
    EXPECT_EQ(fs::directory_iterator(dir.file("pictures"))->path().filename().string(),
              address.substr(address.rfind('/') + 1))
        << "the picture is kept in the pictures folder";

    // What the engine was asked, in its own terms.
    const json sent = engine.last_body();
    EXPECT_EQ(sent.value("prompt", ""), "a lighthouse in a storm, waves breaking");
    if (engine.engine() == Engine::A1111) {
        EXPECT_EQ(sent.value("negative_prompt", ""), "blurry, watermark");
        EXPECT_EQ(sent.value("width", 0), 1024);
        EXPECT_EQ(sent.value("height", 0), 720);
        EXPECT_EQ(sent.value("steps", 0), 28);
        EXPECT_EQ(sent.value("cfg_scale", 0.0), 7.5);
    } else {
        EXPECT_EQ(sent.value("n", 0), 1);
        EXPECT_EQ(sent.value("size", ""), "1024x1024");
        EXPECT_EQ(sent.value("response_format", ""), "b64_json");
        EXPECT_FALSE(sent.contains("model")) << "no model named: the API's default";
        EXPECT_EQ(engine.last_authorization(), std::string("Bearer ") + kEngineKey);
    }
}

TEST_P(PictureGatewayTest, EngineFailuresReachTheApplicationAsTheServiceGivesThem)
{
    auto service = gateway([](PictureGateway::Options& options) {
        options.engine_timeout_ms = 1000;
        options.max_answer_bytes = 6 << 20;
    });
    using Trouble = EngineRig::Trouble;
    const struct {
        const char* name;
        Trouble trouble;
        int value;
        int status;
        std::string message; // a part of it
    } cases[] = {
        {"refused", Trouble::Refusal, 0, engine.refusal().first, engine.refusal().second},
        {"server error", Trouble::ServerError, 0, engine.server_error().first, engine.server_error().second},
        {"not JSON", Trouble::NotJson, 0, 502, "no picture"},
        {"no picture", Trouble::NoPicture, 0, 502, "no picture"},
        {"not a picture", Trouble::NotAPicture, 0, 502, "no PNG, JPEG or WebP picture"},
        {"oversized", Trouble::Oversized, 8 << 20, 502, "larger than 6 MiB"},
        {"slow", Trouble::Slow, 3000, 504, "did not answer within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.next(c.trouble, c.value);
        const Answer answer = ask(*service, app_request("a quiet harbour"));
        EXPECT_EQ(answer.status, c.status) << answer.body.dump();
        ASSERT_TRUE(answer.body.is_object()) << "a JSON answer, as the service gives";
        EXPECT_EQ(answer.body.value("status", ""), "error");
        EXPECT_NE(answer.body.value("message", "").find(c.message), std::string::npos) << answer.body.dump();
        EXPECT_FALSE(answer.body.contains("output"));
    }
    // After all of them, the next picture comes.
    EXPECT_EQ(ask(*service, app_request("a quiet harbour")).status, 200);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("pictures")), {}), 1) << "only the picture that came is kept";
}

TEST_P(PictureGatewayTest, AnEngineThatIsNotRunningIsNamedAndNothingHangs)
{
    const int closed = StackPorts::free_port(); // free now: nothing listens there
    auto service = gateway([&](PictureGateway::Options& options) {
        options.engine_url = engine.engine() == Engine::A1111 ? "http://127.0.0.1:" + std::to_string(closed)
                                                              : "http://127.0.0.1:" + std::to_string(closed) + "/v1";
    });
    const Answer answer = ask(*service, app_request("a quiet harbour"));
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.value("message", "").find("does not answer"), std::string::npos) << answer.body.dump();
}

// The application's key for the gateway guards the user's engine (and,
// for a paid service, the user's money) against other programs.
TEST_P(PictureGatewayTest, ARequestWithoutTheKeyOrUnusableIsRefusedAsTheServiceDoes)
{
    auto service = gateway();
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"wrong key", app_request("x", "another-key").dump(), "Invalid Api Key"},
        {"no key", [] { json body = app_request("x"); body.erase("key"); return body.dump(); }(), "Invalid Api Key"},
        {"not JSON", "prompt=x", "Invalid request body"},
        {"no prompt", json{{"key", kAppKey}}.dump(), "Invalid request body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse answer = HttpClient::post_json(service->base_url() + PictureGateway::kPath, c.body, 10000);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(json::parse(answer.body, nullptr, false).value("message", ""), c.message) << answer.body;
    }
    EXPECT_EQ(engine.requests(), 0u) << "the engine was not asked";
}

TEST_P(PictureGatewayTest, ThePicturesFolderKeepsTheNewestWithinItsBudgetAcrossRuns)
{
    std::vector<std::string> addresses;
    auto service = gateway([](PictureGateway::Options& options) { options.kept_bytes = 1; });
    for (int i = 0; i < 3; ++i)
        addresses.push_back(ask(*service, app_request("picture " + std::to_string(i))).body["output"][0].get<std::string>());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("pictures")), {}), 1) << "the newest alone fits";
    EXPECT_EQ(HttpClient::get(addresses[0], 5000).status, 404);
    EXPECT_TRUE(HttpClient::get(addresses[2], 5000).ok());
    service.reset();

    service = gateway();
    const std::string next = ask(*service, app_request("after a restart")).body["output"][0].get<std::string>();
    EXPECT_NE(next.substr(next.rfind('/')), addresses[2].substr(addresses[2].rfind('/'))) << "numbering goes on";
    EXPECT_EQ(HttpClient::get(service->base_url() + addresses[2].substr(addresses[2].rfind("/images/")), 5000).status, 200)
        << "a picture of the earlier run is still served";
}

// The application's own text-to-image client, pointed at the gateway as
// the local stack points it, gets pictures it can show.
TEST_P(PictureGatewayTest, TheApplicationsClientGetsAPictureItCanShow)
{
    auto service = gateway();
    EnvGuard env;
    env.set("STABLE_DIFF_BASE_URL", service->base_url());
    env.set("LUMETTO_TEST_GATEWAY_SLOT", kAppKey);
    GenerationHandler client("LUMETTO_TEST_GATEWAY_SLOT", std::make_shared<ManualTimeSource>());
    const std::optional<std::string> address = client.create_realistic("glowing jellyfish drifting over a reef");
    ASSERT_TRUE(address) << "no picture address";
    const HttpResponse fetched = HttpClient::get(*address, 10000);
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(reinterpret_cast<const uchar*>(fetched.body.data()), static_cast<int>(fetched.body.size())));
    EXPECT_EQ(picture.size(), engine.asked_size());
    EXPECT_EQ(engine.last_body().value("prompt", ""), "glowing jellyfish drifting over a reef");
}

TEST(PictureGatewayEndpointTest, TheEnginesPathFollowsTheGivenAddress)
{
    const struct {
        Engine engine;
        const char* given;
        const char* endpoint;
    } cases[] = {
        {Engine::A1111, "http://127.0.0.1:7860", "http://127.0.0.1:7860/sdapi/v1/txt2img"},
        {Engine::A1111, "http://127.0.0.1:7860/", "http://127.0.0.1:7860/sdapi/v1/txt2img"},
        {Engine::OpenAIImages, "https://api.openai.com", "https://api.openai.com/v1/images/generations"},
        {Engine::OpenAIImages, "https://api.openai.com/v1", "https://api.openai.com/v1/images/generations"},
        {Engine::OpenAIImages, "http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/images/generations"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PictureGateway::endpoint(c.engine, c.given), c.endpoint) << c.given;
}

// A web UI started with --api-auth: the user and password of the address
// reach it as HTTP Basic authorisation, and a refusal reaches the application.
TEST(PictureGatewayA1111Test, TheLoginOfTheAddressIsSentAndARefusalPassedOn)
{
    A1111StandIn engine;
    engine.require_login("webui", "hunter2");
    TempDir dir;
    const struct {
        const char* login;
        long status;
    } cases[] = {{"webui:hunter2@", 200}, {"webui:wrong@", 401}, {"", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        PictureGateway::Options options;
        options.engine = Engine::A1111;
        options.engine_url = "http://" + std::string(c.login) + engine.base_url().substr(7);
        options.pictures_dir = dir.file("pictures");
        PictureGateway service(options);
        const HttpResponse answer = HttpClient::post_json(
            service.base_url() + PictureGateway::kPath, json{{"key", "k"}, {"prompt", "a red kite"}}.dump(), 10000);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 401) {
            EXPECT_EQ(json::parse(answer.body, nullptr, false).value("message", ""), "Incorrect username or password");
        }
    }
}

TEST(PictureGatewayOpenAITest, AnAnswerByAddressIsFetchedAndAModelIsNamedWhenGiven)
{
    OpenAIImagesStandIn engine;
    TempDir dir;
    const struct {
        std::string model;
        bool url_only;
    } cases[] = {{"dall-e-3", true}, {"gpt-image-1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        PictureGateway::Options options;
        options.engine = Engine::OpenAIImages;
        options.engine_url = engine.base_url();
        options.model = c.model;
        options.pictures_dir = dir.file("pictures");
        PictureGateway service(options);
        if (c.url_only)
            engine.fail_next(OpenAIImagesStandIn::Fault::UrlOnly);
        const HttpResponse answer = HttpClient::post_json(
            service.base_url() + PictureGateway::kPath, json{{"key", "k"}, {"prompt", "a red kite"}}.dump(), 10000);
        const json body = json::parse(answer.body, nullptr, false);
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(body.contains("output")) << answer.body;
        EXPECT_TRUE(HttpClient::get(body["output"][0].get<std::string>(), 5000).ok());
        const json sent = engine.received().back().body;
        EXPECT_EQ(sent.value("model", ""), c.model);
        EXPECT_EQ(sent.contains("response_format"), c.model != "gpt-image-1") << "gpt-image models refuse it";
        EXPECT_TRUE(engine.received().back().authorization.empty()) << "no key given, none sent";
    }
}
