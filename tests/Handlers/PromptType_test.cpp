#include "Handlers/PromptType.h"

#include <gtest/gtest.h>

namespace {

// The catalogue is process-wide: every test leaves it on "AI" again.
class PromptTypeTest : public ::testing::Test {
protected:
    void TearDown() override { PromptType::instance().select_prompt_type(1); }
    PromptType& catalogue = PromptType::instance();
};

TEST_F(PromptTypeTest, StartsOnAiWithItsHint)
{
    EXPECT_EQ(catalogue.getCurPromp(), "AI");
    EXPECT_EQ(catalogue.short_style_hint(),
              "style:ai | tags:context-adaptive,song-driven,balanced,clean | avoid:watermark,text,ui,logo");
}

TEST_F(PromptTypeTest, NumbersOutsideTheCatalogueSelectAi)
{
    for (int number : {0, 17, -1, 1000}) {
        catalogue.select_prompt_type(8);
        catalogue.select_prompt_type(number);
        EXPECT_EQ(catalogue.getCurPromp(), "AI") << number;
    }
}

TEST_F(PromptTypeTest, EachNumberSelectsItsStyleAndHint)
{
    struct Case {
        int number;
        const char* name;
        const char* hint;
    };
    const Case cases[] = {
        {2, "Cartoon", "style:cartoon | tags:bold,flat-color,clean-lines,toon-shading | avoid:photoreal,grain,watermark"},
        {3, "Psychedelic", "style:psychedelic | tags:vivid,liquid,kaleidoscopic,layered | avoid:muddy,low-contrast"},
        {4, "Anime", "style:anime | tags:anime,cel-shaded,expressive,vibrant | avoid:photoreal,film-grain"},
        {5, "Realistic", "style:realistic | tags:photoreal,natural-light,true-to-life | avoid:cartoon,over-sharpen"},
        {6, "Sad", "style:sad | tags:muted,soft-contrast,moody,low-saturation | avoid:neon,clownish,overjoyed"},
        {7, "Happy", "style:happy | tags:bright,uplifted,warm,high-key | avoid:gritty,horror"},
        {8, "Dreamy", "style:dreamy | tags:pastel,haze,soft-focus,ethereal | avoid:harsh-contrast,noise"},
        {9, "Fantasy", "style:fantasy | tags:magical,mythic,enchanted,ornate | avoid:sci-fi-ui,watermark"},
        {10, "Surreal", "style:surreal | tags:dreamlike,illogical,juxtaposition,bending-reality | avoid:literal,clinical"},
        {11, "Minimalist",
         "style:minimalist | tags:clean,negative-space,simple-forms,limited-palette | avoid:busy,cluttered,noisy"},
        {12, "Vintage", "style:vintage | tags:film,grain-lite,faded,retro | avoid:modern-ui,over-saturated"},
        {13, "Comic", "style:comic | tags:inked,halftone,dynamic-angles,panel-like | avoid:photoreal"},
        {14, "Outdoors",
         "style:outdoors | tags:landscape,wide-open,natural-elements,ambient-light | avoid:indoor,studio"},
        {15, "Love", "style:love | tags:warm,intimate,gentle,soft-glow | avoid:cold,clinical"},
        {16, "Nightmare", "style:nightmare | tags:eerie,shadowed,unsettling,tense | avoid:gore,campy"},
        {1, "AI", "style:ai | tags:context-adaptive,song-driven,balanced,clean | avoid:watermark,text,ui,logo"},
    };
    for (const auto& c : cases) {
        catalogue.select_prompt_type(c.number);
        EXPECT_EQ(catalogue.getCurPromp(), c.name);
        EXPECT_EQ(catalogue.short_style_hint(), c.hint);
        EXPECT_EQ(catalogue.number_of(c.name), c.number);
        EXPECT_EQ(catalogue.getImageryForPrompt(), catalogue.imagery_mapping.at(c.name));
    }
    EXPECT_EQ(catalogue.number_of("Jazz"), 0);
}

TEST_F(PromptTypeTest, ImageryPhrasesKeepTheirTypography)
{
    // U+2019 in "song’s", U+2014 with a blank on each side.
    EXPECT_EQ(catalogue.imagery_mapping.at("AI"),
              "subtle, context-adaptive visuals shaped entirely by the song\xE2\x80\x99s tone and rhythm "
              "\xE2\x80\x94 without a predefined aesthetic");
    EXPECT_EQ(catalogue.imagery_mapping.at("Nightmare"),
              "slightly disorienting or eerie visual tone \xE2\x80\x94 shadowed forms and unsettling mood used "
              "with restraint");
    EXPECT_EQ(catalogue.imagery_mapping.at("Comic"),
              "visual stylization influenced by graphic storytelling: sharp contours, dynamic framing, and "
              "pop-art rhythm");
    EXPECT_EQ(catalogue.imagery_mapping.size(), 16u);
    for (const auto& [number, name] : catalogue.prompt_mapping) {
        EXPECT_TRUE(catalogue.imagery_mapping.count(name)) << name;
        EXPECT_FALSE(catalogue.style_tags.at(name).empty()) << name;
        EXPECT_FALSE(catalogue.style_negatives.at(name).empty()) << name;
    }
}

TEST_F(PromptTypeTest, TagAndNegativeListsFollowTheCurrentStyle)
{
    catalogue.select_prompt_type(5);
    EXPECT_EQ(catalogue.get_style_tags(), (std::vector<std::string>{"photoreal", "natural-light", "true-to-life"}));
    EXPECT_EQ(catalogue.get_style_negatives(), (std::vector<std::string>{"cartoon", "over-sharpen"}));
}

TEST_F(PromptTypeTest, EveryAskerSeesTheSameCurrentStyle)
{
    PromptType& first = PromptType::instance();
    first.select_prompt_type(13);
    PromptType& later = PromptType::instance();
    EXPECT_EQ(&first, &later);
    EXPECT_EQ(later.getCurPromp(), "Comic");
}

} // namespace
