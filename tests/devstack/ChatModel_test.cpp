// The chat stand-in's own answers, to the requests the real prompt writer sends.
#include "ChatModel.h"

#include "ChatStandIn.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptType.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
    const std::string other = writer.findTheams("Desert Fire", "Sunburn").value_or("");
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

    writer.set_lyrics_context(std::vector<std::string>{"Streetlights melt into the harbour\nEvery window hums a different blue"});
    const std::string sung = writer.findSongContex("Neon Tide", "Lumetto", 200, 20).value_or("");
    EXPECT_TRUE(contains(sung, "\"Streetlights melt into the harbour\"")) << sung;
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
    EXPECT_TRUE(contains(*steered, "following the wish to add rain")) << *steered;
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
