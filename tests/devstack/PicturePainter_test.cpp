#include "PicturePainter.h"

#include "devstack/PictureStats.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using Look = PicturePainter::Look;

const std::string kPrompt = "A lone figure walks along a rainy harbour at night under neon light";

// Mean absolute difference per channel, 0 .. 255.
double difference(const PicturePainter::Picture& a, const PicturePainter::Picture& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i)
        sum += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i]));
    return sum / static_cast<double>(a.rgb.size());
}

// The picture's average colour, to tell palettes apart.
struct Mean {
    double r = 0, g = 0, b = 0;
};
Mean mean_of(const PicturePainter::Picture& p)
{
    Mean m;
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
        m.r += p.rgb[i];
        m.g += p.rgb[i + 1];
        m.b += p.rgb[i + 2];
    }
    const double n = static_cast<double>(p.rgb.size() / 3);
    return {m.r / n, m.g / n, m.b / n};
}

} // namespace

TEST(PicturePainter, SixteenLooksGiveSixteenDistinctPicturesForOnePrompt)
{
    std::vector<PicturePainter::Picture> pictures;
    for (int i = 0; i < PicturePainter::kLookCount; ++i)
        pictures.push_back(PicturePainter::paint(kPrompt, PicturePainter::look_at(i), 256, 180));
    for (int i = 0; i < PicturePainter::kLookCount; ++i)
        for (int j = i + 1; j < PicturePainter::kLookCount; ++j)
            EXPECT_GT(difference(pictures[i], pictures[j]), 12.0)
                << PicturePainter::name_of(PicturePainter::look_at(i)) << " and "
                << PicturePainter::name_of(PicturePainter::look_at(j)) << " look alike";
}

TEST(PicturePainter, PalettesFollowTheLook)
{
    auto mean = [](Look look) { return mean_of(PicturePainter::paint(kPrompt, look, 256, 180)); };
    auto brightness = [](const Mean& m) { return (m.r + m.g + m.b) / 3; };
    auto saturation = [](const Mean& m) { return std::max({m.r, m.g, m.b}) - std::min({m.r, m.g, m.b}); };
    const Mean nightmare = mean(Look::Nightmare), happy = mean(Look::Happy), sad = mean(Look::Sad);
    const Mean minimalist = mean(Look::Minimalist), vintage = mean(Look::Vintage), love = mean(Look::Love);
    EXPECT_LT(brightness(nightmare), 50) << "Nightmare is dark";
    EXPECT_GT(happy.r, happy.b + 40) << "Happy is warm";
    EXPECT_GT(brightness(happy), brightness(sad));
    EXPECT_LT(saturation(sad), saturation(happy)) << "Sad is muted";
    EXPECT_GT(vintage.r, vintage.b) << "Vintage is sepia";
    EXPECT_GT(love.r, love.g + 30) << "Love is rose";
    EXPECT_LT(saturation(minimalist), 40) << "Minimalist keeps a limited palette";
}

TEST(PicturePainter, TwoPromptsInOneLookDiffer)
{
    for (int i = 0; i < PicturePainter::kLookCount; ++i) {
        const Look look = PicturePainter::look_at(i);
        const auto first = PicturePainter::paint(kPrompt, look, 200, 140);
        const auto second = PicturePainter::paint("A dancer spins through golden haze as the chorus lifts", look, 200, 140);
        EXPECT_GT(difference(first, second), 2.0) << PicturePainter::name_of(look);
    }
}

TEST(PicturePainter, SamePromptPaintsTheSamePixels)
{
    const auto a = PicturePainter::paint(kPrompt, Look::Fantasy, 160, 120);
    const auto b = PicturePainter::paint(kPrompt, Look::Fantasy, 160, 120);
    EXPECT_EQ(a.rgb, b.rgb);
}

TEST(PicturePainter, ModelAndStepsNameTheLook)
{
    struct Case {
        const char* model;
        int steps;
        Look look;
    };
    // The models and steps the client sends for each style.
    const Case cases[] = {
        {"dreamlike-diffusion", 24, Look::AI},        {"dreamshaper-v8", 25, Look::Cartoon},
        {"redream", 24, Look::Psychedelic},           {"anything-v5", 26, Look::Anime},
        {"absolutereality-v181", 28, Look::Realistic}, {"drood-ghostmix", 25, Look::Sad},
        {"protovision-xl", 24, Look::Happy},          {"dreamshaper-v8", 28, Look::Dreamy},
        {"perfect-world-v6", 30, Look::Fantasy},      {"colorfulsurrealismai", 28, Look::Surreal},
        {"absolutereality-v181", 24, Look::Minimalist}, {"chilloutmix", 26, Look::Vintage},
        {"revanimated", 24, Look::Comic},             {"unreal-realism", 30, Look::Outdoors},
        {"perfect-world-v6", 28, Look::Love},         {"drood-ghostmix", 32, Look::Nightmare},
        {"some-other-model", 20, Look::AI},
    };
    std::set<Look> seen;
    for (const Case& c : cases) {
        EXPECT_EQ(PicturePainter::look_for(c.model, c.steps), c.look) << c.model << " " << c.steps;
        seen.insert(PicturePainter::look_for(c.model, c.steps));
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(PicturePainter, PngDecodesAtTheRequestedSize)
{
    const struct {
        int width, height;
    } sizes[] = {{1024, 720}, {1, 1}, {333, 77}};
    for (const auto& size : sizes) {
        const std::string png = PicturePainter::paint_png(kPrompt, Look::Comic, size.width, size.height);
        QImage image;
        ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
        EXPECT_EQ(image.width(), size.width);
        EXPECT_EQ(image.height(), size.height);
    }
}

// ---- what the prompt's words do to palette and shapes ----------------------

namespace {

// A prompt that names nothing the painter knows.
const std::string kQuietPrompt = "A traveller stops on a quiet road and looks back";

// Fire turns a palette to reds and oranges, never to pink on the way there.
double warmth(const PicturePainter::Picture& p) { return picture_stats::warm_share(p) - picture_stats::pink_share(p); }

} // namespace

TEST(PicturePainter, WordsOfThePromptTurnThePalette)
{
    using namespace picture_stats;
    struct Case {
        const char* subject;
        const char* words; // added to the quiet prompt
        double (*measure)(const PicturePainter::Picture&);
        double change; // at least this much more (or, when negative, less)
        std::set<Look> own_palette; // looks whose own palette holds against it: Sad's grey,
                                    // Vintage's sepia, Minimalist's few colours...
    };
    const Case cases[] = {
        {"under water", ", deep underwater among coral and kelp, glowing jellyfish drift through the blue water", blue_share,
         0.25, {Look::Vintage}},
        {"fire", ", around a roaring bonfire, flames and burning embers", warmth, 0.05,
         {Look::Sad, Look::Minimalist, Look::Vintage, Look::Love}}, // Love is all warm already
        {"forest", ", deep in a pine forest among trees, ferns and moss", green_share, 0.05,
         {Look::Sad, Look::Minimalist, Look::Vintage}},
        {"night", ", alone at midnight under the moon, the dark night sky full of stars", blue_share, 0.15,
         {Look::Sad, Look::Dreamy, Look::Vintage}},
        {"space", ", in deep space among planets and a violet nebula", mean_brightness, -0.05, {Look::Nightmare}},
        {"flowers", ", in a meadow of flowers in bloom, petals and blossom everywhere", pink_share, 0.05,
         {Look::Sad, Look::Minimalist, Look::Vintage}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < PicturePainter::kLookCount; ++i) {
            const Look look = PicturePainter::look_at(i);
            if (c.own_palette.count(look))
                continue;
            const double quiet = c.measure(PicturePainter::paint(kQuietPrompt, look, 320, 225));
            const double asked = c.measure(PicturePainter::paint(kQuietPrompt + c.words, look, 320, 225));
            if (c.change > 0)
                EXPECT_GE(asked, quiet + c.change) << c.subject << " in " << PicturePainter::name_of(look);
            else
                EXPECT_LE(asked, quiet + c.change) << c.subject << " in " << PicturePainter::name_of(look);
        }
    }
}

TEST(PicturePainter, GlowingJellyfishStandOutAsBrightSpots)
{
    // Every wording paints other positions and sizes; four of each kind
    // tell the jellyfish from chance.
    const std::string sea = kQuietPrompt + ", deep underwater among coral and kelp";
    const char* const with_jellyfish[] = {", where glowing jellyfish drift", ", glowing jellyfish drift through the blue water",
                                          ", where a giant jellyfish pulses", ", as luminous jellyfish rise"};
    const char* const without[] = {", where silver bubbles drift", ", kelp sways through the blue water",
                                   ", where a grey stone lies", ", as the current flows"};
    for (int i = 0; i < PicturePainter::kLookCount; ++i) {
        const Look look = PicturePainter::look_at(i);
        // Bright bands make the swirl, confetti fills the happy sky, and the
        // comic's flat inks leave no glow: spots there tell nothing.
        if (look == Look::Psychedelic || look == Look::Happy || look == Look::Comic)
            continue;
        auto spots = [&](const char* const(&endings)[4]) {
            int total = 0;
            for (const char* ending : endings)
                total += picture_stats::bright_spots(PicturePainter::paint(sea + ending, look, 320, 225), 12);
            return total;
        };
        EXPECT_GE(spots(with_jellyfish), spots(without) + 4) << PicturePainter::name_of(look);
    }
}
