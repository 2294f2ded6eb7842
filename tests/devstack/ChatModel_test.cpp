// The chat stand-in's own answers, to the requests the real prompt writer sends.
#include "ChatModel.h"

#include "ChatStandIn.h"
#include "PicturePainter.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptType.h"
#include "devstack/PictureStats.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Lower-case words of a text.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char raw : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(raw))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// A word of the text begins with one of `stems` ("flower" finds "flowers").
bool names_any(const std::string& text, const std::vector<std::string>& stems)
{
    for (const std::string& word : words_of(text))
        for (const std::string& stem : stems)
            if (word.rfind(stem, 0) == 0)
                return true;
    return false;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class ChatModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "sk-chat-model-test");
        style("AI");
    }
    void TearDown() override { PromptType::instance().select_prompt_type(1); }

    static void style(const std::string& name)
    {
        PromptType& catalogue = PromptType::instance();
        catalogue.select_prompt_type(catalogue.number_of(name));
    }

    std::string first_batch(const std::string& song, const std::string& artist, double elapsed)
    {
        GptHandler writer(std::nullopt, 10000);
        const std::string mood = writer.findMood(song, artist).value_or("");
        const std::string themes = writer.findTheams(song, artist).value_or("");
        return writer
            .generate_sequential_prompts(song, artist, "Unknown Album", themes, mood,
                                         PromptType::instance().getImageryForPrompt(), elapsed, 200)
            .value_or("");
    }

    ChatStandIn chat;
    EnvGuard env;
    LogCapture log;
};

} // namespace

TEST_F(ChatModelTest, MoodAndThemesComeFromTheSongAndArtist)
{
    GptHandler writer(std::nullopt, 10000);
    const std::string mood = writer.findMood("Neon Tide", "The Lumetto Demo Band").value_or("");
    const std::string themes = writer.findTheams("Neon Tide", "The Lumetto Demo Band").value_or("");
    EXPECT_TRUE(contains(mood, "'Neon Tide'")) << mood;
    EXPECT_TRUE(contains(mood, "neon") || contains(mood, "city") || contains(mood, "tide")) << mood;
    EXPECT_GT(mood.size(), 120u) << "a descriptive paragraph";
    EXPECT_FALSE(themes.empty());

    EXPECT_EQ(writer.findMood("Neon Tide", "The Lumetto Demo Band"), mood) << "deterministic";
    const std::string other = writer.findTheams("Golden Heart", "Summer Fire").value_or("");
    EXPECT_NE(other, themes);
    EXPECT_TRUE(contains(other, "desire") || contains(other, "gold") || contains(other, "sun")) << other;
}

TEST_F(ChatModelTest, MomentsFollowThePositionAndTheLyrics)
{
    GptHandler writer(std::nullopt, 10000);
    const std::string intro = writer.findSongContex("Neon Tide", "Lumetto", 200, 3).value_or("");
    const std::string chorus = writer.findSongContex("Neon Tide", "Lumetto", 200, 90).value_or("");
    EXPECT_TRUE(contains(intro, "intro")) << intro;
    EXPECT_TRUE(contains(chorus, "chorus")) << chorus;
    EXPECT_NE(intro, chorus);

    writer.set_lyrics_context(std::vector<std::string>{"Streetlights melt into the harbour\nEvery window hums a different blue",
                                                       "[Chorus]\nSay \"stay\" to the tide"});
    const std::string sung = writer.findSongContex("Neon Tide", "Lumetto", 200, 20).value_or("");
    EXPECT_TRUE(contains(sung, "\"Streetlights melt into the harbour\"")) << sung;
    // A section tag is not sung, and the line's own quotes keep the quotation whole.
    const std::string chorus_line = writer.findSongContex("Neon Tide", "Lumetto", 200, 25).value_or("");
    EXPECT_TRUE(contains(chorus_line, "\"Say 'stay' to the tide\"")) << chorus_line;
}

TEST_F(ChatModelTest, BatchesAreThreeVividPromptsInTheStyle)
{
    style("Dreamy");
    const std::string dreamy = first_batch("Neon Tide", "The Lumetto Demo Band", 30);
    const std::vector<std::string> lines = lines_of(dreamy);
    ASSERT_EQ(lines.size(), 5u) << dreamy;
    EXPECT_TRUE(lines[1].empty() && lines[3].empty());
    for (const size_t i : {0u, 2u, 4u}) {
        EXPECT_GT(lines[i].size(), 80u) << lines[i];
        EXPECT_TRUE(contains(lines[i], "pastel haze")) << "the style's imagery: " << lines[i];
    }
    EXPECT_TRUE(contains(lines[0], "'Neon Tide' by The Lumetto Demo Band"));
    EXPECT_NE(lines[0], lines[2]);
    EXPECT_NE(lines[2], lines[4]);
    // The song's motifs reach the prompts, where the painter picks them up.
    EXPECT_TRUE(contains(dreamy, "neon") || contains(dreamy, "harbour") || contains(dreamy, "traffic")) << dreamy;

    style("Nightmare");
    const std::string nightmare = first_batch("Neon Tide", "The Lumetto Demo Band", 30);
    EXPECT_TRUE(contains(nightmare, "blood-red moon")) << nightmare;
    EXPECT_NE(first_batch("Neon Tide", "The Lumetto Demo Band", 95), nightmare) << "a later moment, other prompts";
}

TEST_F(ChatModelTest, FollowUpsCarryTheFeedbackAndMoveOn)
{
    style("Comic");
    GptHandler writer(std::nullopt, 10000);
    const std::string imagery = PromptType::instance().getImageryForPrompt();
    const auto plain = writer.generate_the_rest("", "Neon Tide", "Lumetto", "Unknown Album", "Longing", "Electric",
                                                imagery, 40, 200, "");
    const auto steered = writer.generate_the_rest("A courier on a bicycle", "Neon Tide", "Lumetto", "Unknown Album",
                                                  "Longing", "Electric", imagery, 40, 200, "Show this vividly: ['add rain']");
    ASSERT_TRUE(plain && steered);
    EXPECT_EQ(lines_of(*steered).size(), 5u);
    EXPECT_TRUE(contains(*plain, "halftone"));
    EXPECT_FALSE(contains(*plain, "add rain"));
    // The rain is what happens in every scene, not a wish tacked on.
    for (const size_t i : {0u, 2u, 4u})
        EXPECT_TRUE(names_any(lines_of(*steered)[i], {"rain", "downpour", "umbrella"})) << lines_of(*steered)[i];
    EXPECT_FALSE(contains(*steered, "wish")) << *steered;
    EXPECT_TRUE(contains(*steered, "halftone")) << "the style stays";
}

namespace {

// The subjects the song "Tide" by The Harbour brings to its scenes without
// feedback (its water and city motifs, and the fire motif that stands in
// when the city is refused).
const std::vector<std::string> kSongSubjects = {
    "lone figure", "swimmer", "last passenger", "wet hair", "courier", "rain-slick coat", "red umbrella",
    "singer on a rooftop", "dancer", "sparkler", "gold dress", "silhouette against the glow"};

bool holds_any(const std::string& text, const std::vector<std::string>& parts)
{
    for (const std::string& part : parts)
        if (contains(text, part))
            return true;
    return false;
}

// A follow-up batch for the feedback list, through the real requests: the
// directive from the list first, then the batch that carries it.
std::vector<std::string> steered_prompts(const std::optional<std::vector<std::string>>& feedback,
                                         const std::string& song = "Tide", const std::string& artist = "The Harbour")
{
    GptHandler writer(std::nullopt, 10000);
    const std::string directive = feedback ? writer.generateUserPrompt(*feedback).value_or("") : "";
    const std::string batch = writer
                                  .generate_the_rest("In a moonlit harbour, a swimmer wades out.", song, artist,
                                                     "Unknown Album", "Drifting", "Restless",
                                                     PromptType::instance().getImageryForPrompt(), 40, 200, directive)
                                  .value_or("");
    const std::vector<std::string> lines = lines_of(batch);
    if (lines.size() != 5 || !lines[1].empty() || !lines[3].empty())
        return {batch};
    return {lines[0], lines[2], lines[4]};
}

} // namespace

TEST_F(ChatModelTest, FeedbackSubjectsBecomeTheSubjectsOfTheNextPrompts)
{
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> feedback; // the submitted list, oldest first
        std::vector<std::vector<std::string>> every;       // each prompt names a word of each group
        std::vector<std::string> none;                     // no prompt names any of these
        bool song_subjects;                                // the song's own subjects stay
    };
    const Case cases[] = {
        {"no feedback", std::nullopt, {}, {"jellyfish", "planet", "robot"}, true},
        {"jellyfish", {{"underwater scenes with glowing jellyfish"}}, {{"jellyfish"}, {"underwater", "reef", "sea", "abyss"}}, {}, false},
        {"fire", {{"more fire please"}}, {{"fire", "flame", "lava", "bonfire", "ablaze", "spark"}}, {}, false},
        {"forest", {{"a forest at night"}}, {{"forest", "jungle", "grove", "tree"}}, {}, false},
        {"space", {{"space and planets"}}, {{"space", "nebula", "galaxy", "planet"}}, {}, false},
        {"robots", {{"more robots"}}, {{"robot", "android"}}, {}, false},
        {"the editor's banner left above the wish",
         {{"Aid Prompts mode activated.\nClick Submit Feedback to Start\nflowers everywhere"}},
         {{"flower", "blossom", "bloom", "petal", "sunflower"}}, {"aid", "submit", "click"}, false},
        {"the latest wish leads, an older one that cannot join it goes",
         {{"add rain", "underwater scenes with glowing jellyfish"}}, {{"jellyfish"}}, {"rain"}, false},
        {"an older place holds a newer subject", {{"underwater", "more jellyfish"}},
         {{"jellyfish"}, {"underwater", "reef", "sea", "abyss"}}, {}, false},
        {"what the viewer refuses stays out", {{"no city please"}}, {},
         {"city", "neon", "traffic", "crossing", "rooftop", "diner", "sign", "skyline"}, true},
        {"a refusal of something unknown changes nothing", {{"no people"}}, {}, {"people"}, true},
        {"a colour alone tints the song's scenes", {{"make it blue"}}, {{"blue"}}, {}, true},
        {"a subject in the viewer's own words, over two lines", {{"a big red balloon\nand my old bicycle"}},
         {{"balloon"}, {"bicycle"}, {"red"}}, {}, false},
        {"after Reset Feedback", {{}}, {}, {"jellyfish", "planet", "robot"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::vector<std::string>> feedback = c.feedback;
        if (feedback)
            for (std::string& entry : *feedback) // the table writes the editor's line breaks as \n
                for (size_t at = entry.find("\\n"); at != std::string::npos; at = entry.find("\\n"))
                    entry.replace(at, 2, "\n");
        const std::vector<std::string> prompts = steered_prompts(feedback);
        ASSERT_EQ(prompts.size(), 3u) << "three prompts separated by blank lines: " << prompts[0];
        for (const std::string& prompt : prompts) {
            // One sentence on one line: the loop splits the answer at line breaks.
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(prompt.front())) && prompt.back() == '.') << prompt;
            for (const char* slip : {"  ", " ,", ",,", " .", "[", "]", "\\", "Show this vividly", "wish"})
                EXPECT_FALSE(contains(prompt, slip)) << "'" << slip << "' in " << prompt;
            for (const std::vector<std::string>& group : c.every)
                EXPECT_TRUE(names_any(prompt, group)) << group.front() << " missing from " << prompt;
            EXPECT_FALSE(names_any(prompt, c.none)) << prompt;
        }
        std::string all;
        for (const std::string& prompt : prompts)
            all += prompt + " ";
        EXPECT_EQ(holds_any(all, kSongSubjects), c.song_subjects) << all;
    }
}

TEST_F(ChatModelTest, UnderwaterFeedbackPaintsTheNextTwoPicturesBlueWithGlowingShapes)
{
    using namespace picture_stats;
    // A song of warm scenes, so that the blue comes from the feedback; the
    // default style and warm ones, each painted in the look of its number.
    for (const char* name : {"AI", "Happy", "Love", "Surreal", "Outdoors"}) {
        SCOPED_TRACE(name);
        style(name);
        const auto look = PicturePainter::look_at(PromptType::instance().number_of(name) - 1);
        const std::vector<std::string> plain = steered_prompts(std::nullopt, "Golden Heart", "Summer Fire");
        const std::vector<std::string> asked =
            steered_prompts(std::vector<std::string>{"underwater scenes with glowing jellyfish"}, "Golden Heart", "Summer Fire");
        ASSERT_EQ(plain.size(), 3u);
        ASSERT_EQ(asked.size(), 3u);
        for (size_t i = 0; i < 2; ++i) {
            const auto before = PicturePainter::paint(plain[i], look, 320, 225);
            const auto after = PicturePainter::paint(asked[i], look, 320, 225);
            EXPECT_GE(blue_share(after), 0.7) << asked[i];
            if (std::string(name) != "AI") { // navy by itself, whatever the scene
                EXPECT_GE(blue_share(after), blue_share(before) + 0.3) << plain[i];
            }
            EXPECT_GE(bright_spots(after, 12), 3) << asked[i];
        }
    }
}

TEST(ChatModel, OtherRequestsGetAShortAcknowledgement)
{
    EXPECT_EQ(ChatModel::answer("The previous song 'A' has ended. Reset your context."), "OK");
    EXPECT_EQ(ChatModel::answer("What is the weather like?"), "OK");
    EXPECT_EQ(ChatModel::answer(""), "OK");
    // Fragments of the pipeline's requests, cut short, still get an answer.
    EXPECT_FALSE(ChatModel::answer("describe its mood").empty());
    EXPECT_EQ(lines_of(ChatModel::answer("Generate three separate")).size(), 5u);
}
