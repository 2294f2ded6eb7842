#include "Text2ImgStandIn.h"

#include "Core/HttpClient.h"

#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using nlohmann::json;

namespace {

struct Style {
    const char* model;
    int steps;
};
// The model and steps of each of the sixteen styles, as the client sends them.
const Style kStyles[] = {
    {"dreamlike-diffusion", 24}, {"dreamshaper-v8", 25}, {"redream", 24},        {"anything-v5", 26},
    {"absolutereality-v181", 28}, {"drood-ghostmix", 25}, {"protovision-xl", 24}, {"dreamshaper-v8", 28},
    {"perfect-world-v6", 30},    {"colorfulsurrealismai", 28}, {"absolutereality-v181", 24}, {"chilloutmix", 26},
    {"revanimated", 24},         {"unreal-realism", 30},  {"perfect-world-v6", 28}, {"drood-ghostmix", 32},
};

class Text2ImgStandInTest : public ::testing::Test {
protected:
    // Asks for a picture and fetches it; the PNG bytes, or empty.
    std::string picture(const std::string& prompt, const Style& style, const json& size)
    {
        json body = {{"key", "k"}, {"model_id", style.model}, {"prompt", prompt}, {"negative_prompt", ""},
                     {"samples", 1}, {"num_inference_steps", style.steps}, {"guidance_scale", 7.5}};
        body.update(size);
        const HttpResponse asked = HttpClient::post_json(service.base_url() + Text2ImgStandIn::kPath, body.dump(), 10000);
        const json answer = json::parse(asked.body, nullptr, false);
        if (!asked.ok() || !answer.is_object() || !answer.contains("output") || answer["output"].empty())
            return {};
        const HttpResponse fetched = HttpClient::get(answer["output"][0].get<std::string>(), 10000);
        EXPECT_EQ(fetched.header("Content-Type"), "image/png");
        return fetched.ok() ? fetched.body : std::string();
    }

    static QImage decoded(const std::string& png)
    {
        QImage image;
        image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
        return image;
    }

    Text2ImgStandIn service;
};

} // namespace

TEST_F(Text2ImgStandInTest, EveryStyleAnswersAPictureOfTheStatedSize)
{
    std::set<std::string> pictures;
    for (const Style& style : kStyles) {
        const std::string png = picture("Rain over a neon harbour at night", style, {{"width", 320}, {"height", 200}});
        const QImage image = decoded(png);
        ASSERT_FALSE(image.isNull()) << style.model;
        EXPECT_EQ(image.size(), QSize(320, 200)) << style.model;
        pictures.insert(png);
    }
    EXPECT_EQ(pictures.size(), 16u) << "each style paints its own picture";
}

TEST_F(Text2ImgStandInTest, ThePictureFollowsTheRequest)
{
    const Style realistic = kStyles[4];
    const QImage usual = decoded(picture("A lighthouse in a storm", realistic, {{"width", 1024}, {"height", 720}}));
    EXPECT_EQ(usual.size(), QSize(1024, 720));
    // A size the service would not paint falls back to the usual one.
    EXPECT_EQ(decoded(picture("A lighthouse in a storm", realistic, {{"width", 100000}, {"height", "tall"}})).size(),
              QSize(1024, 720));
    const std::string first = picture("A lighthouse in a storm", realistic, {{"width", 160}, {"height", 100}});
    const std::string again = picture("A lighthouse in a storm", realistic, {{"width", 160}, {"height", 100}});
    const std::string other = picture("Two lovers under a red umbrella", realistic, {{"width", 160}, {"height", 100}});
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

TEST_F(Text2ImgStandInTest, AnAddressNeverIssuedStillNamesAPicture)
{
    const HttpResponse fetched = HttpClient::get(service.base_url() + "/images/77.png", 5000);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(decoded(fetched.body).size(), QSize(64, 45));
    EXPECT_EQ(HttpClient::get(service.base_url() + "/images/1234567890123.png", 5000).status, 404);
}
