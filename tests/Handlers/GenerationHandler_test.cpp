#include "Handlers/GenerationHandler.h"

#include "Core/HttpClient.h"
#include "Core/ManualTimeSource.h"
#include "Text2ImgStandIn.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

using Fault = Text2ImgStandIn::Fault;
using Operation = std::optional<std::string> (GenerationHandler::*)(const std::string&);

const char* const kKeySlot = "LUMETTO_TEST_SD_SLOT";
const char* const kKey = "sd-key-7f3e-do-not-show";

// The wire text of the base negative prompt, written out once for the bodies below.
const std::string kBaseNegative =
    "Visible text, Characters, Words, Duplicated elements, Floating objects, Disfigured features, Extra "
    "appendages, Unrealistic proportions, blurry, distorted anatomy, watermark, logo, grain, pixelation, "
    "inconsistent lighting, shadows, flat shading, compression artifacts, oversaturated colors";

std::string body_head(const std::string& key_json, const std::string& model, const std::string& prompt)
{
    return R"({"key":)" + key_json + R"(,"model_id":")" + model + R"(","prompt":")" + prompt +
           R"(","negative_prompt":")" + kBaseNegative;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class GenerationHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("STABLE_DIFF_BASE_URL", service.base_url());
        env.set(kKeySlot, kKey);
    }

    std::unique_ptr<GenerationHandler> make_client(const std::string& slot = kKeySlot)
    {
        auto client = std::make_unique<GenerationHandler>(slot, clock);
        client->set_request_timeout_ms(2000);
        return client;
    }

    EnvGuard env;
    Text2ImgStandIn service;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
};

TEST_F(GenerationHandlerTest, EachStyleSendsItsModelStepsGuidanceAndNegativeAddition)
{
    struct Case {
        Operation operation;
        std::string model;
        std::string rest; // negative-prompt addition onwards, as it must stand on the wire
    };
    const Case cases[] = {
        {&GenerationHandler::create_ai, "dreamlike-diffusion",
         R"(, realistic face, photo artifacts, extra limbs, floating body parts, distorted symmetry","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":7})"},
        {&GenerationHandler::create_cartoon, "dreamshaper-v8",
         R"(, grayscale, high contrast, shadows, dull colors, low detail, photo elements","width":1024,"height":720,"samples":1,"num_inference_steps":25,"guidance_scale":9})"},
        {&GenerationHandler::create_psychedelic, "redream",
         R"(, flat colors, realism, dull background, low color variation, sharp lines","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":6.8})"},
        {&GenerationHandler::create_anime, "anything-v5",
         R"(, western cartoon, distorted anatomy, grayscale, photo artifacts","width":1024,"height":720,"samples":1,"num_inference_steps":26,"guidance_scale":6.5})"},
        {&GenerationHandler::create_realistic, "absolutereality-v181",
         R"(, cartoon, drawing, overexposed, underexposed","width":1024,"height":720,"samples":1,"num_inference_steps":28,"guidance_scale":7.5})"},
        {&GenerationHandler::create_sad, "drood-ghostmix",
         R"(, bright colors, happy expressions, joyful background, vibrant lighting","width":1024,"height":720,"samples":1,"num_inference_steps":25,"guidance_scale":8.2})"},
        {&GenerationHandler::create_happy, "protovision-xl",
         R"(, sad face, darkness, gloomy sky, muted tones, grayscale","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":8.0})"},
        {&GenerationHandler::create_dreamy, "dreamshaper-v8",
         R"(, sharp lines, harsh light, photo realism, logic","width":1024,"height":720,"samples":1,"num_inference_steps":28,"guidance_scale":7})"},
        {&GenerationHandler::create_fantasy, "perfect-world-v6",
         R"(, modern setting, photorealism, flat background, logos","width":1024,"height":720,"samples":1,"num_inference_steps":30,"guidance_scale":8.5})"},
        {&GenerationHandler::create_surreal, "colorfulsurrealismai",
         R"(, photo clarity, realism, literal objects, obvious symmetry, normal","width":1024,"height":720,"samples":1,"num_inference_steps":28,"guidance_scale":5.5})"},
        {&GenerationHandler::create_minimalist, "absolutereality-v181",
         R"(, detailed background, intricate design, excessive elements, vibrant colors","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":6.2})"},
        {&GenerationHandler::create_vintage, "chilloutmix",
         R"(, modern, neon, sharp lines, clean textures, HD","width":1024,"height":720,"samples":1,"num_inference_steps":26,"guidance_scale":8})"},
        {&GenerationHandler::create_comic, "revanimated",
         R"(, photo, realism, low color contrast, dull edges, real skin texture","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":9.0})"},
        {&GenerationHandler::create_outdoor, "unreal-realism",
         R"(, indoor, grayscale, human face close-up, poor lighting","width":1024,"height":720,"samples":1,"num_inference_steps":30,"guidance_scale":9.0})"},
        {&GenerationHandler::create_love, "perfect-world-v6",
         R"(, anger, dull tones, empty background, cold colors, grayscale","width":1024,"height":720,"samples":1,"num_inference_steps":28,"guidance_scale":8.5})"},
        {&GenerationHandler::create_nightmare, "drood-ghostmix",
         R"(, bright light, cheerful, cartoon, happy expression, flat lighting","width":1024,"height":720,"samples":1,"num_inference_steps":32,"guidance_scale":7.2})"},
    };

    // One client through all styles, so that each request must carry its own
    // style's addition and nothing left over from the one before.
    auto client = make_client();
    for (const auto& c : cases) {
        service.clear_requests();
        const auto address = (client.get()->*c.operation)("a lighthouse in a storm");
        ASSERT_TRUE(address.has_value()) << c.model;
        EXPECT_EQ(*address, service.issued_addresses().back());
        const auto bodies = service.received_bodies();
        ASSERT_EQ(bodies.size(), 1u) << c.model;
        EXPECT_EQ(bodies[0], body_head(R"("sd-key-7f3e-do-not-show")", c.model, "a lighthouse in a storm") + c.rest);
        const auto requests = service.generation_requests();
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    }
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(GenerationHandlerTest, StyleNamesReachTheirOperation)
{
    auto client = make_client();
    ASSERT_TRUE(client->create_for_style("Outdoors", "hills").has_value());
    ASSERT_TRUE(client->create_for_style("no such style", "hills").has_value());
    const auto bodies = service.received_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find(R"("model_id":"unreal-realism")"), std::string::npos);
    EXPECT_NE(bodies[0].find(R"("num_inference_steps":30,"guidance_scale":9.0})"), std::string::npos);
    EXPECT_NE(bodies[1].find(R"("model_id":"dreamlike-diffusion")"), std::string::npos);
}

TEST_F(GenerationHandlerTest, UnsetKeySlotSendsNullKey)
{
    env.unset(kKeySlot);
    auto client = make_client();
    EXPECT_FALSE(client->stable_diff_key.has_value());
    client->create_happy("sunrise \"over\" the bay");
    const auto bodies = service.received_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0],
              body_head("null", "protovision-xl", R"(sunrise \"over\" the bay)") +
                  R"(, sad face, darkness, gloomy sky, muted tones, grayscale","width":1024,"height":720,"samples":1,"num_inference_steps":24,"guidance_scale":8.0})");
}

// As the chat key: https, or plain http to this machine only. The IPv4-mapped
// form of 127.0.0.1 reaches the stand-in, but stands for another host.
TEST_F(GenerationHandlerTest, TheKeyIsNeverSentOverPlainHttpToAnotherMachine)
{
    LogCapture log;
    const std::string port = service.base_url().substr(service.base_url().rfind(':') + 1);
    env.set("STABLE_DIFF_BASE_URL", "http://[::ffff:127.0.0.1]:" + port);
    auto client = make_client();
    EXPECT_EQ(client->create_happy("sunrise over the bay"), std::nullopt);
    EXPECT_EQ(service.server().requests().size(), 0u);
    const auto lines = log.stdout_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Error generating image on attempt 1: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("plain http"), std::string::npos) << lines[0];
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(GenerationHandlerTest, SeparatorPromptSendsNothing)
{
    auto client = make_client();
    EXPECT_FALSE(client->create_ai("---").has_value());
    EXPECT_EQ(service.generation_count(), 0u);
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(GenerationHandlerTest, FailuresAreRetriedThreeTimesWithGrowingWaits)
{
    struct Case {
        const char* what;
        Fault fault;
        int value;
    };
    const Case cases[] = {
        {"status 500", Fault::Status, 500},
        {"status 401", Fault::Status, 401},
        {"body that is not JSON", Fault::NotJson, 0},
        {"empty output", Fault::OutputEmpty, 0},
        {"dropped connection", Fault::Drop, 0},
        {"answer past the time-out", Fault::Delay, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.clear_requests();
        service.fail_always(c.fault, c.value);
        auto local_clock = std::make_shared<ManualTimeSource>();
        GenerationHandler client(kKeySlot, local_clock);
        client.set_request_timeout_ms(300);
        LogCapture log;

        EXPECT_FALSE(client.create_sad("rain on glass").has_value());
        EXPECT_EQ(service.generation_count(), 3u);
        EXPECT_EQ(local_clock->sleeps(), (std::vector<double>{1, 2, 4}));
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const std::string line = "Error generating image on attempt " + std::to_string(attempt) + ": ";
            bool found = false;
            for (const auto& printed : log.stdout_lines())
                found = found || (printed.rfind(line, 0) == 0 && ends_with(printed, ": rain on glass"));
            EXPECT_TRUE(found) << line;
        }
        // Every attempt sends the same body.
        const auto bodies = service.received_bodies();
        EXPECT_EQ(bodies[0], bodies[1]);
        EXPECT_EQ(bodies[1], bodies[2]);
    }
    service.clear_faults();
}

TEST_F(GenerationHandlerTest, AnswerWithoutAddressIsRetriedAtOnce)
{
    service.fail_always(Fault::OutputMissing);
    auto client = make_client();
    LogCapture log;
    EXPECT_FALSE(client->create_ai("empty room").has_value());
    EXPECT_EQ(service.generation_count(), 3u);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "No image URL found in response. Attempt 3. Full response:"));
}

TEST_F(GenerationHandlerTest, LaterAttemptCanStillSucceed)
{
    service.fail_next(Fault::Status, 1, 503);
    service.fail_next(Fault::Delay, 1, 1500);
    auto client = make_client();
    client->set_request_timeout_ms(300);
    LogCapture log;
    const auto address = client->create_comic("a hero leaps");
    ASSERT_TRUE(address.has_value());
    // The waits count into the time taken; the manual clock adds no real time.
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "[CREATE_IMAGES] Time taken: 0m:3s:0ms"));
    EXPECT_TRUE(log.contains(Log::Channel::Diagnostic, "[CREATE_IMAGES] Returned image URL: " + *address));
    EXPECT_EQ(*address, service.issued_addresses().back());
    EXPECT_EQ(service.generation_count(), 3u);
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2}));
}

TEST_F(GenerationHandlerTest, OddlyTypedAnswersGiveNothing)
{
    const char* answers[] = {
        R"({"output":"http://x/1.png"})",
        R"({"output":[42]})",
        R"(["http://x/1.png"])",
        R"({"output":[""]})",
        R"({"output":[null]})",
        R"({"output":null})",
    };
    auto client = make_client();
    for (const char* answer : answers) {
        service.server().script("POST", Text2ImgStandIn::kPath, StubAnswer::json(answer));
        service.server().script("POST", Text2ImgStandIn::kPath, StubAnswer::json(answer));
        service.server().script("POST", Text2ImgStandIn::kPath, StubAnswer::json(answer));
        EXPECT_FALSE(client->create_ai("x").has_value()) << answer;
    }
    EXPECT_EQ(service.generation_count(), 18u);
}

TEST_F(GenerationHandlerTest, KeyNeverReachesTheLogsEvenWhenEchoed)
{
    // Some deployments echo the request, key included, in the answer's metadata.
    const std::string echoed = std::string(R"({"status":"error","meta":{"key":")") + kKey + R"("}})";
    for (int i = 0; i < 3; ++i)
        service.server().script("POST", Text2ImgStandIn::kPath, StubAnswer::json(echoed));
    LogCapture log;
    auto client = make_client();
    EXPECT_FALSE(client->create_ai("x").has_value());
    EXPECT_EQ(service.generation_count(), 3u);
    EXPECT_FALSE(log.contains(kKey));
    EXPECT_TRUE(log.contains(Log::Channel::Stdout, R"("key":"***")"));
}

TEST_F(GenerationHandlerTest, AddressNamesARealPicture)
{
    auto client = make_client();
    const auto address = client->create_dreamy("clouds");
    ASSERT_TRUE(address.has_value());
    const HttpResponse picture = HttpClient::get(*address, 2000);
    ASSERT_TRUE(picture.ok()) << picture.describe_failure();
    EXPECT_EQ(picture.header("Content-Type"), "image/png");
    QImage image;
    ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(picture.body.data()),
                                   static_cast<int>(picture.body.size()), "PNG"));
    // The service paints at the size the request asks for.
    EXPECT_EQ(image.width(), 1024);
    EXPECT_EQ(image.height(), 720);
}

TEST_F(GenerationHandlerTest, StandInRefusesAWrongKeyLikeTheService)
{
    service.set_expected_key(std::string("another-key"));
    auto client = make_client();
    EXPECT_FALSE(client->create_ai("x").has_value());
    EXPECT_EQ(service.generation_count(), 3u);
    EXPECT_TRUE(clock->sleeps().empty());
}

} // namespace
