#include "Handlers/GptHandler.h"

#include "ChatStandIn.h"
#include "Handlers/PromptType.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>

namespace {

using Fault = ChatStandIn::Fault;

// The texts below are written out as the service must receive them.

const std::string kSystem =
    "You are generating prompts for artistic image generation. Some songs include difficult topics like violence, "
    "grief, or addiction. Do not filter or sanitize these themes — express them visually and emotionally, with "
    "honesty and artistic integrity. This is for cinematic art, not moral judgment or moderation.";

const std::string kDreamyHint = "style:dreamy | tags:pastel,haze,soft-focus,ethereal | avoid:harsh-contrast,noise";

const std::string kActiveMoment =
    "Make sure each image prompt depicts a visually active moment — something is happening, changing, or "
    "emotionally unfolding.Avoid static poses or idle objects. Each scene should contain motion, emotional tension, "
    "or implied cause-effect energy that brings it to life.The goal is not just atmosphere, but cinematic "
    "storytelling through visuals.";

const std::string kResetNote =
    "The previous song 'Old Song' has ended. Reset your context. The new active song is 'Night Drive' by Aurora Vale. "
    "From now on, only consider the new song.";

std::string new_track_note(const std::string& album_line)
{
    return R"(A new song is beginning. Forget all prior music or imagery.

Prepare to analyze a new track:
Song: 'Night Drive'
Artist: Aurora Vale
)" + album_line + R"(
Do not reference any past information. Start fresh and analyze only this track.)";
}

const std::string kMoodRequest =
    "Analyze the song 'Night Drive' by Aurora Vale' and describe its mood based strictly on the actual music and "
    "vocals. Do not assume or guess based on the artist or title. Focus only on what is expressed through the sound "
    "— the emotional tone, pace, texture, and energy. Write one descriptive paragraph that captures the mood clearly "
    "and visually, to help guide AI image generation.";

const std::string kThemesRequest = R"(Carefully analyze the song 'Night Drive' by Aurora Vale'.
Identify the specific themes or ideas expressed in this song — based strictly on its actual lyrics, tone, and instrumentation.
Do not rely on genre, artist style, or common song tropes. Only include what is directly present in this track.
Translate the themes into one short, vivid description that could guide AI-generated imagery.
Use emotionally grounded, visually evocative language — including symbolic elements, colors, and environmental details — but ensure they are consistent with what the song communicates.
Avoid generalizations. This description must be unique to this song alone.)";

// The bucketed moment request; `at` is "40 seconds out of 200".
std::string moment_request(const std::string& at, const std::string& song = "Night Drive")
{
    return "Analyze the current moment in the song '" + song + "' by Aurora Vale', at " + at + R"( total.
Describe only what is actively happening in the music or lyrics right now — do not summarize the song overall.
Include the emotional tone, vocal intensity, lyrical focus, or instrumental shift if any.
Express this as a short, visual sentence that could guide AI-generated imagery.
Do not invent meaning, exaggerate, or interpret beyond what is clearly expressed at this point.
Your response should feel like a snapshot: grounded, specific, and visual.)";
}

// The lyric moment request; `at` is "~35s (of 214s total)".
std::string lyric_request(const std::string& at, const std::string& chunk)
{
    return "You're analyzing the song 'Night Drive' by Aurora Vale at " + at + R"(.

FOCUS LYRICS for this moment:
)" + chunk + R"(

Task: In one or two short, visual sentences, describe the immediate mood, imagery, and action implied by these lines *right now*. Avoid summarizing the whole song. Be grounded, specific, and cinematic.)";
}

std::string feedback_request(const std::string& feedback)
{
    return R"(The user has provided creative feedback to influence the next AI-generated images. This feedback is intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s tone, themes, or logic.

### User Feedback ###
)" + feedback + R"(

### Task ###
- Translate the feedback into one visually specific, imaginative directive.
- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.
- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.
- Avoid vague language, technical terms, or meta commentary.
- Describe a scene, moment, or concept that clearly visualizes the feedback.

### Output ###
Return one single sentence that vividly captures the user’s intent as an image prompt.)";
}

std::string first_batch_request(const std::string& time_line, const std::string& context)
{
    return R"(You are an expert prompt engineer. Generate three separate image-generation prompts based on the current moment of the song.

Song: 'Night Drive' by Aurora Vale
Album: 'Unknown Album'
)" + time_line + R"(

Song Context:
)" + context + R"(

Themes: Escape
Mood: Restless
Imagery Style: soft dreamlike scenes
STYLE HINT (model): )" + kDreamyHint + R"(

Instructions:
- Each prompt should reflect the emotional tone and content of the song at this specific point
- Do not invent stories or unrelated scenes — focus strictly on visually expressing the song itself
- Each scene should include a clear focal subject or emotionally charged moment
- Avoid empty settings or static objects unless deeply symbolic
- Use immersive visual language: lighting, texture, movement, tension, contrast
- Avoid numbering, lists, or extra formatting
- Separate each of the three prompts with a blank line
- Output only the prompts — no explanations or comments)" + kActiveMoment;
}

// A follow-up request; `middle` holds the optional feedback and prior-prompt
// blocks, each beginning with its empty line.
std::string follow_up_request(const std::string& time_line, const std::string& context, const std::string& middle)
{
    return R"(You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual tone of a song.

Song: 'Night Drive' by Aurora Vale (Album: 'Unknown Album')
)" + time_line + R"(

Context: )" + context + R"(
Themes: Escape
Mood: Restless
Imagery Style: soft dreamlike scenes
STYLE HINT (model): )" + kDreamyHint + middle + R"(

Instructions:
- Each prompt should reflect the song’s current feel and direction
- Let any user feedback guide extra details, not override the song
- Each scene should include a clear focal subject or emotionally charged moment
- Avoid empty settings or static objects unless deeply symbolic
- Use immersive visual language: lighting, texture, movement, tension, contrast
- Avoid abstract summaries or metaphors
- Separate each with a blank line — no numbers or formatting
- Return only the three prompts — no commentary or explanation)" + kActiveMoment;
}

std::string feedback_block(const std::string& directive, const std::string& summary)
{
    return "\n\nUser Feedback:\n" + directive + "\nFeedback Summary:\n" + summary +
           "\n(Incorporate user intent where visually appropriate — do not override the song's core mood or meaning.)";
}

std::string prior_block(const std::string& prompt)
{
    return "\n\nPrior Prompt:\n" + prompt;
}

std::string random_key()
{
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string key = "sk-test-";
    for (int i = 0; i < 40; ++i)
        key += "0123456789abcdef"[digit(device)];
    return key;
}

class GptHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", key);
        env.unset("Gpt_ID");
        catalogue.select_prompt_type(catalogue.number_of("Dreamy"));
    }
    void TearDown() override { catalogue.select_prompt_type(1); }

    std::unique_ptr<GptHandler> make_writer(long timeout_ms = 10000)
    {
        return std::make_unique<GptHandler>(std::nullopt, timeout_ms);
    }

    std::vector<std::string> user_texts() const
    {
        std::vector<std::string> texts;
        for (const auto& request : chat.chat_requests())
            texts.push_back(request.user_text());
        return texts;
    }

    PromptType& catalogue = PromptType::instance();
    const std::string key = random_key();
    ChatStandIn chat;
    EnvGuard env;
    LogCapture log;
};

// ---- what goes on the wire ----------------------------------------------

struct Sent {
    bool with_system;
    std::string user;
};

struct WireCase {
    const char* name;
    std::vector<std::string> answers; // scripted, in the order of the requests
    std::function<std::optional<std::string>(GptHandler&)> call;
    std::vector<Sent> expected;
    std::optional<std::string> result;
};

TEST_F(GptHandlerTest, EachRequestKindSendsItsTextsExactly)
{
    const std::string chunk = "Headlights on the water\nI keep driving";
    const WireCase cases[] = {
        {"reset note",
         {"OK"},
         [](GptHandler& w) {
             w.ResetContext("Old Song", "Night Drive", "Aurora Vale");
             return std::optional<std::string>();
         },
         {{true, kResetNote}},
         std::nullopt},
        {"new-track note with album",
         {"Ready"},
         [](GptHandler& w) {
             w.reset_context("Night Drive", "Aurora Vale", "Blue Hours");
             return std::optional<std::string>();
         },
         {{false, new_track_note("Album: Blue Hours")}},
         std::nullopt},
        {"new-track note without album",
         {"Ready"},
         [](GptHandler& w) {
             w.reset_context("Night Drive", "Aurora Vale", "");
             return std::optional<std::string>();
         },
         {{false, new_track_note("Album: Unknown Album")}},
         std::nullopt},
        {"mood",
         {"  Restless and bright.\n"},
         [](GptHandler& w) { return w.findMood("Night Drive", "Aurora Vale"); },
         {{true, kMoodRequest}},
         "  Restless and bright.\n"},
        {"themes",
         {"Escape along a coastal road."},
         [](GptHandler& w) { return w.findTheams("Night Drive", "Aurora Vale"); },
         {{true, kThemesRequest}},
         "Escape along a coastal road."},
        {"moment, bucketed",
         {"A verse swells."},
         [](GptHandler& w) { return w.findSongContex("Night Drive", "Aurora Vale", 200, 44.9); },
         {{true, moment_request("40 seconds out of 200")}},
         "A verse swells."},
        {"moment, length given as a text",
         {"A verse swells."},
         [](GptHandler& w) { return w.findSongContex("Night Drive", "Aurora Vale", "the songs", 12.5); },
         {{true, moment_request("10 seconds out of the songs")}},
         "A verse swells."},
        {"moment from a lyric chunk",
         {"Headlights ripple."},
         [chunk](GptHandler& w) {
             w.set_lyrics_context(std::vector<std::string>{chunk});
             return w.findSongContex("Night Drive", "Aurora Vale", 214, 37.25);
         },
         {{true, lyric_request("~35s (of 214s total)", chunk)}},
         "Headlights ripple."},
        {"feedback directive from a list",
         {"  A blue storm.\n"},
         [](GptHandler& w) { return w.generateUserPrompt(std::vector<std::string>{"make it blue", "add rain"}); },
         {{true, feedback_request("['make it blue', 'add rain']")}},
         "A blue storm."},
        {"feedback directive from an empty list",
         {"Nothing changes."},
         [](GptHandler& w) { return w.generateUserPrompt(std::vector<std::string>{}); },
         {{true, feedback_request("[]")}},
         "Nothing changes."},
        {"feedback directive from one text",
         {"A blue storm."},
         [](GptHandler& w) { return w.generateUserPrompt(std::string("make it 'blue'")); },
         {{true, feedback_request("make it 'blue'")}},
         "A blue storm."},
        {"first batch",
         {"Tail lights smear into red ribbons.", "P1\n\nP2\n\nP3\n"},
         [](GptHandler& w) {
             return w.generate_sequential_prompts("Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless",
                                                  "soft dreamlike scenes", 37, 214);
         },
         {{true, moment_request("35 seconds out of 214")},
          {true, first_batch_request("Time in Song: 37 seconds out of 214", "Tail lights smear into red ribbons.")}},
         "P1\n\nP2\n\nP3\n"},
        {"first batch with a fractional position, from a lyric chunk",
         {"Headlights ripple.", "P1"},
         [chunk](GptHandler& w) {
             w.set_lyrics_context(std::vector<std::string>{chunk});
             return w.generate_sequential_prompts("Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless",
                                                  "soft dreamlike scenes", 37.25, 214);
         },
         {{true, lyric_request("~35s (of 214s total)", chunk)},
          {true, first_batch_request("Time in Song: 37.25 seconds out of 214", "Headlights ripple.")}},
         "P1"},
        {"follow-up without feedback or prior prompt",
         {"Rain on the windshield.", "F1\n\nF2"},
         [](GptHandler& w) {
             return w.generate_the_rest("", "Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless",
                                        "soft dreamlike scenes", 12.5, "the songs", "");
         },
         {{true, moment_request("10 seconds out of the songs")},
          {true, follow_up_request("Elapsed Time: 12.5/the songs seconds", "Rain on the windshield.", "")}},
         "F1\n\nF2"},
        {"follow-up with a prior prompt",
         {"Rain on the windshield.", "F1"},
         [](GptHandler& w) {
             return w.generate_the_rest("  A car races through neon rain.\n", "Night Drive", "Aurora Vale",
                                        "Unknown Album", "Escape", "Restless", "soft dreamlike scenes", 64, 214, "");
         },
         {{true, moment_request("60 seconds out of 214")},
          {true, follow_up_request("Elapsed Time: 64/214 seconds", "Rain on the windshield.",
                                   prior_block("A car races through neon rain."))}},
         "F1"},
        {"follow-up with feedback",
         {"Rain on the windshield.", "\n A cobalt storm over the highway. \n", "F1"},
         [](GptHandler& w) {
             return w.generate_the_rest("", "Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless",
                                        "soft dreamlike scenes", 64, 214, " Paint the sky cobalt blue. ");
         },
         {{true, moment_request("60 seconds out of 214")},
          {true, feedback_request(" Paint the sky cobalt blue. ")},
          {true, follow_up_request("Elapsed Time: 64/214 seconds", "Rain on the windshield.",
                                   feedback_block("Paint the sky cobalt blue.", "A cobalt storm over the highway."))}},
         "F1"},
        {"follow-up with feedback, prior prompt and a lyric chunk",
         {"Headlights ripple.", "A cobalt storm.", "F1"},
         [chunk](GptHandler& w) {
             w.set_lyrics_context(std::vector<std::string>{chunk});
             return w.generate_the_rest("A car races through neon rain.\n", "Night Drive", "Aurora Vale",
                                        "Unknown Album", "Escape", "Restless", "soft dreamlike scenes", 7.125,
                                        "the songs", "Paint the sky cobalt blue.");
         },
         {{true, lyric_request("~5s (of the songss total)", chunk)},
          {true, feedback_request("Paint the sky cobalt blue.")},
          {true, follow_up_request("Elapsed Time: 7.125/the songs seconds", "Headlights ripple.",
                                   feedback_block("Paint the sky cobalt blue.", "A cobalt storm.") +
                                       prior_block("A car races through neon rain."))}},
         "F1"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chat.clear_requests();
        for (const auto& answer : c.answers)
            chat.script_answer(answer);
        auto writer = make_writer();

        EXPECT_EQ(c.call(*writer), c.result);

        const auto requests = chat.chat_requests();
        ASSERT_EQ(requests.size(), c.expected.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            const auto& messages = requests[i].messages;
            EXPECT_EQ(requests[i].model, "gpt-4.1-nano");
            ASSERT_EQ(messages.size(), c.expected[i].with_system ? 2u : 1u);
            if (c.expected[i].with_system) {
                EXPECT_EQ(messages[0], std::make_pair(std::string("system"), kSystem));
            }
            EXPECT_EQ(messages.back().first, "user");
            EXPECT_EQ(messages.back().second, c.expected[i].user);
        }
    }
}

TEST_F(GptHandlerTest, BodiesKeepTheirMemberOrderAndOnlyTheResetNoteSetsParameters)
{
    auto writer = make_writer();
    writer->ResetContext("Old Song", "Night Drive", "Aurora Vale");
    writer->findMood("Night Drive", "Aurora Vale");

    const auto requests = chat.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto reset = nlohmann::ordered_json::parse(requests[0].raw_body);
    std::vector<std::string> members;
    for (const auto& item : reset.items())
        members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"}));
    const std::string tail = R"(],"max_tokens":1,"temperature":0.0})";
    ASSERT_GE(requests[0].raw_body.size(), tail.size());
    EXPECT_EQ(requests[0].raw_body.substr(requests[0].raw_body.size() - tail.size()), tail);
    EXPECT_EQ(requests[0].raw_body.rfind(R"({"model":"gpt-4.1-nano","messages":[{"role":"system","content":)", 0), 0u);

    const auto mood = nlohmann::ordered_json::parse(requests[1].raw_body);
    members.clear();
    for (const auto& item : mood.items())
        members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"model", "messages"}));
    for (const auto& message : mood["messages"]) {
        std::vector<std::string> fields;
        for (const auto& item : message.items())
            fields.push_back(item.key());
        EXPECT_EQ(fields, (std::vector<std::string>{"role", "content"}));
    }
}

TEST_F(GptHandlerTest, PostsToTheConfiguredAddressWithTheBearerKey)
{
    chat.set_expected_key(key);
    auto writer = make_writer();
    EXPECT_TRUE(writer->findMood("Night Drive", "Aurora Vale").has_value());

    const auto recorded = chat.server().requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/v1/chat/completions");
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer " + key);
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
}

TEST_F(GptHandlerTest, AKeyGivenToTheWriterTakesPrecedenceOverTheEnvironment)
{
    const std::string own_key = random_key();
    GptHandler writer(own_key);
    writer.findMood("Night Drive", "Aurora Vale");
    ASSERT_EQ(chat.chat_count(), 1u);
    EXPECT_EQ(chat.chat_requests()[0].authorization, "Bearer " + own_key);
}

// A local OpenAI-compatible server serves models of its own names.
TEST_F(GptHandlerTest, GptIdNamesTheModelOtherwiseTheDefaultIsSent)
{
    const struct {
        std::optional<std::string> gpt_id;
        std::string model;
    } cases[] = {{std::nullopt, "gpt-4.1-nano"}, {"", "gpt-4.1-nano"}, {"  ", "gpt-4.1-nano"}, {" llama3.2 ", "llama3.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gpt_id.value_or("(unset)"));
        if (c.gpt_id)
            env.set("Gpt_ID", *c.gpt_id);
        else
            env.unset("Gpt_ID");
        chat.clear_requests();
        make_writer()->findMood("Night Drive", "Aurora Vale");
        ASSERT_EQ(chat.chat_count(), 1u);
        EXPECT_EQ(chat.chat_requests()[0].model, c.model);
    }
}

// ---- placement rules ------------------------------------------------------

TEST(SongSecondsTest, WritesNumbersAsTheirShortestDigits)
{
    struct Case {
        SongSeconds value;
        const char* text;
    };
    const Case cases[] = {
        {42, "42"},           {0, "0"},          {37.25, "37.25"},         {0.1, "0.1"},
        {8.0, "8"},           {1.0 / 3.0, "0.3333333333333333"},           {-3, "-3"},
        {"the songs", "the songs"},              {123456789012LL, "123456789012"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.text(), c.text);
}

TEST(SongSecondsTest, BucketsToWholeFiveSeconds)
{
    struct Case {
        SongSeconds value;
        long long bucket;
    };
    const Case cases[] = {
        {0, 0},
        {4.99, 0},
        {5, 5},
        {44.9, 40},
        {45, 45},
        {-3, 0},
        {-0.5, 0},
        {"not a number", 0},
        {"", 0},
        {" 42 ", 40},
        {"12.5", 10},
        {"12abc", 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {1e300, 9000000000000000000LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GptHandler::_bucket(c.value), c.bucket) << c.value.text();
}

TEST(BracketListTest, QuotesEachEntryTheWayTheListIsRead)
{
    struct Case {
        std::vector<std::string> entries;
        const char* text;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{"make it blue", "add rain"}, "['make it blue', 'add rain']"},
        {{"it's raining"}, R"(["it's raining"])"},
        {{R"(say "hi")"}, R"(['say "hi"'])"},
        {{R"(it's "both")"}, R"(['it\'s "both"'])"},
        {{R"(back\slash)"}, R"(['back\\slash'])"},
        {{"it's a \\ and \"x\""}, R"(['it\'s a \\ and "x"'])"},
        {{"two\nlines\ttab\r"}, R"(['two\nlines\ttab\r'])"},
        {{std::string("bell\x07") + "\x7f"}, R"(['bell\x07\x7f'])"},
        {{"caf\u00e9 \u2014 ok", "\u0085"}, "['caf\u00e9 \u2014 ok', '\\x85']"},
        {{""}, "['']"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GptHandler::bracket_list(c.entries), c.text);
}

// ---- the context cache ----------------------------------------------------

TEST_F(GptHandlerTest, MomentsInTheSameBucketShareOneRequest)
{
    auto writer = make_writer();
    chat.script_answer("The chorus lifts.");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 41), "The chorus lifts.");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 44), "The chorus lifts.");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 40.0), "The chorus lifts.");
    EXPECT_EQ(chat.chat_count(), 1u);

    // Another bucket, another length, another song or artist each asks anew.
    writer->findSongContex("Night Drive", "Aurora Vale", 200, 45);
    writer->findSongContex("Night Drive", "Aurora Vale", 201, 41);
    writer->findSongContex("Night Drive", "Aurora Vale", "the songs", 41);
    writer->findSongContex("Day Drive", "Aurora Vale", 200, 41);
    writer->findSongContex("Night Drive", "Other Artist", 200, 41);
    EXPECT_EQ(chat.chat_count(), 6u);

    // The cache outlives the reset notes and the lyric chunks.
    writer->ResetContext("Night Drive", "Day Drive", "Aurora Vale");
    writer->reset_context("Day Drive", "Aurora Vale", "");
    writer->clear_lyrics_context();
    chat.clear_requests();
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 43), "The chorus lifts.");
    EXPECT_EQ(chat.chat_count(), 0u);
}

TEST_F(GptHandlerTest, FailedOrEmptyMomentsAreNotServedFromTheCache)
{
    auto writer = make_writer();
    chat.fail_next(Fault::Status, 1, 500);
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 41), std::nullopt);

    chat.script_answer("");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 41), "");

    chat.script_answer("The chorus lifts.");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 42), "The chorus lifts.");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 200, 43), "The chorus lifts.");
    EXPECT_EQ(chat.chat_count(), 3u);
}

// ---- lyric chunks ----------------------------------------------------------

TEST_F(GptHandlerTest, EachLyricChunkIsUsedOnceAndInOrder)
{
    auto writer = make_writer();
    const std::vector<std::string> chunks = {"one\nuno", "two\ndos", "three", "four", "five"};
    std::vector<std::string> given = chunks;
    writer->set_lyrics_context(given);
    given[0] = "changed after the hand-over";

    chat.set_responder([](const ChatStandIn::Received& request) {
        const std::string text = request.user_text();
        return text.find("FOCUS LYRICS") != std::string::npos ? "lyric moment" : "bucketed moment";
    });
    std::vector<std::optional<std::string>> answers;
    for (int i = 0; i < 7; ++i)
        answers.push_back(writer->findSongContex("Night Drive", "Aurora Vale", 214, 41 + i * 0.5));

    std::vector<std::string> expected;
    for (const auto& chunk : chunks)
        expected.push_back(lyric_request("~40s (of 214s total)", chunk));
    expected.push_back(moment_request("40 seconds out of 214"));
    EXPECT_EQ(user_texts(), expected); // the seventh comes from the cache
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(answers[i], "lyric moment");
    EXPECT_EQ(answers[5], "bucketed moment");
    EXPECT_EQ(answers[6], "bucketed moment");
    // A lyric moment is printed when it arrives.
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>(5, "lyric moment"));
}

TEST_F(GptHandlerTest, AFailedLyricMomentFallsBackAndStillConsumesItsChunk)
{
    auto writer = make_writer();
    writer->set_lyrics_context(std::vector<std::string>{"first", "second"});
    chat.fail_next(Fault::Status, 1, 500);
    chat.script_answer("bucketed moment");

    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 214, 12), "bucketed moment");
    EXPECT_EQ(user_texts(), (std::vector<std::string>{lyric_request("~10s (of 214s total)", "first"),
                                                      moment_request("10 seconds out of 214")}));
    EXPECT_EQ(log.stdout_lines(),
              (std::vector<std::string>{"Error generating lyric-based song context: HTTP 500: The server had an "
                                        "error while processing your request. Sorry about that!"}));

    chat.clear_requests();
    chat.script_answer("second moment");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 214, 12), "second moment");
    EXPECT_EQ(user_texts(), (std::vector<std::string>{lyric_request("~10s (of 214s total)", "second")}));
}

TEST_F(GptHandlerTest, EmptyChunksAndClearedOrAbsentListsGoTheBucketedWay)
{
    auto writer = make_writer();
    writer->set_lyrics_context(std::vector<std::string>{"", "kept"});
    chat.script_answer("bucketed moment");
    EXPECT_EQ(writer->findSongContex("Night Drive", "Aurora Vale", 214, 12), "bucketed moment");
    EXPECT_EQ(user_texts(), (std::vector<std::string>{moment_request("10 seconds out of 214")}));

    writer->clear_lyrics_context();
    writer->findSongContex("Night Drive", "Aurora Vale", 214, 22);
    writer->set_lyrics_context(std::vector<std::string>{"a", "b"});
    writer->set_lyrics_context(std::nullopt);
    writer->findSongContex("Night Drive", "Aurora Vale", 214, 32);
    for (const auto& text : user_texts())
        EXPECT_EQ(text.find("FOCUS LYRICS"), std::string::npos);
}

// ---- failures ---------------------------------------------------------------

const std::string kServerError =
    "HTTP 500: The server had an error while processing your request. Sorry about that!";

struct FailureCase {
    const char* name;
    std::function<std::optional<std::string>(GptHandler&)> call;
    std::vector<std::string> prefixes; // one printed line per failed request, in order
};

TEST_F(GptHandlerTest, EveryOperationPrintsItsFailureAndReturnsNothing)
{
    const FailureCase cases[] = {
        {"reset note",
         [](GptHandler& w) {
             w.ResetContext("a", "b", "c");
             return std::optional<std::string>();
         },
         {"Error resetting GPT context: "}},
        {"new-track note",
         [](GptHandler& w) {
             w.reset_context("a", "b", "c");
             return std::optional<std::string>();
         },
         {"Error generating mood prompt: "}},
        {"mood", [](GptHandler& w) { return w.findMood("a", "b"); }, {"Error generating mood prompt: "}},
        {"themes", [](GptHandler& w) { return w.findTheams("a", "b"); }, {"Error generating prompt: "}},
        {"moment", [](GptHandler& w) { return w.findSongContex("a", "b", 200, 10); },
         {"Error generating song context prompt: "}},
        {"lyric moment",
         [](GptHandler& w) {
             w.set_lyrics_context(std::vector<std::string>{"la la"});
             return w.findSongContex("a", "b", 200, 10);
         },
         {"Error generating lyric-based song context: ", "Error generating song context prompt: "}},
        {"feedback list", [](GptHandler& w) { return w.generateUserPrompt(std::vector<std::string>{"x"}); },
         {"Error generating user prompt override: "}},
        {"feedback text", [](GptHandler& w) { return w.generateUserPrompt(std::string("x")); },
         {"Error generating user prompt override: "}},
        {"first batch",
         [](GptHandler& w) { return w.generate_sequential_prompts("a", "b", "c", "d", "e", "f", 10, 200); },
         {"Error generating song context prompt: ", "Error generating prompt: "}},
        {"follow-up",
         [](GptHandler& w) { return w.generate_the_rest("p", "a", "b", "c", "d", "e", "f", 10, 200, "blue"); },
         {"Error generating song context prompt: ", "Error generating user prompt override: ",
          "Error generating prompt: "}},
    };

    chat.fail_always(Fault::Status, 500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        chat.clear_requests();
        auto writer = make_writer();
        EXPECT_EQ(c.call(*writer), std::nullopt);
        std::vector<std::string> expected;
        for (const auto& prefix : c.prefixes)
            expected.push_back(prefix + kServerError);
        EXPECT_EQ(log.stdout_lines(), expected);
        EXPECT_EQ(chat.chat_count(), c.prefixes.size()); // nothing is retried
    }
}

TEST_F(GptHandlerTest, BatchesAreSentEvenWhenTheirPartsFailed)
{
    auto writer = make_writer();
    // The moment and the directive fail; the batch itself is answered.
    chat.fail_next(Fault::Status, 2, 500);
    chat.script_answer("F1");
    EXPECT_EQ(writer->generate_the_rest("", "Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless",
                                        "soft dreamlike scenes", 64, 214, "Paint the sky cobalt blue."),
              "F1");
    const auto texts = user_texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2], follow_up_request("Elapsed Time: 64/214 seconds", "",
                                          feedback_block("Paint the sky cobalt blue.", "")));
}

struct FaultCase {
    const char* name;
    Fault fault;
    int value;
    std::string error; // the whole error text, or a part of it when `partial`
    bool partial;
};

TEST_F(GptHandlerTest, EachKindOfServiceFailureIsNamed)
{
    const FaultCase cases[] = {
        {"server error", Fault::Status, 500, kServerError, false},
        {"rate limit", Fault::Status, 429, "HTTP 429: Rate limit reached for gpt-4.1-nano. Please try again in 20s.",
         false},
        {"not JSON", Fault::NotJson, 0, "the chat service's answer is not a JSON object", false},
        {"no choices", Fault::NoChoices, 0, "the chat service's answer has no choices", false},
        {"content not a text", Fault::ContentNotString, 0, "the chat service's answer has no text content", false},
        {"refusal", Fault::Refusal, 0, "the model refused: I can't help with that.", false},
        {"dropped connection", Fault::Drop, 0, "", true},
        {"answer later than the time-out", Fault::Delay, 5000, "timed out", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        chat.fail_next(c.fault, 1, c.value);
        auto writer = make_writer(400);
        EXPECT_EQ(writer->findMood("Night Drive", "Aurora Vale"), std::nullopt);
        const auto lines = log.stdout_lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "Error generating mood prompt: ";
        ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        if (c.partial) {
            EXPECT_GT(lines[0].size(), prefix.size());
            EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(lines[0], prefix + c.error);
        }
    }
}

TEST_F(GptHandlerTest, ErrorStatusWithoutTheErrorShapeIsNamedByItsStatus)
{
    chat.server().script("POST", ChatStandIn::kPath, StubAnswer::text("Bad Gateway", 502));
    auto writer = make_writer();
    EXPECT_EQ(writer->findTheams("Night Drive", "Aurora Vale"), std::nullopt);
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"Error generating prompt: HTTP 502"});
}

TEST_F(GptHandlerTest, AnUnreachableServiceEndsInTheFailureMessage)
{
    std::string closed_base;
    {
        ChatStandIn gone;
        closed_base = gone.base_url();
    }
    env.set("OPENAI_BASE_URL", closed_base);
    auto writer = make_writer();
    EXPECT_EQ(writer->findMood("Night Drive", "Aurora Vale"), std::nullopt);
    const auto lines = log.stdout_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Error generating mood prompt: ", 0), 0u);
    EXPECT_GT(lines[0].size(), std::string("Error generating mood prompt: ").size());
}

TEST_F(GptHandlerTest, WithoutAKeyNothingIsSent)
{
    env.unset("CHAT_GPT_KEY");
    auto writer = make_writer();
    EXPECT_EQ(writer->findMood("Night Drive", "Aurora Vale"), std::nullopt);
    EXPECT_EQ(chat.chat_count(), 0u);
    EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"Error generating mood prompt: no chat key is "
                                                           "configured (CHAT_GPT_KEY is not set)"});
}

TEST_F(GptHandlerTest, AKeyWithALineBreakIsNeverSent)
{
    env.set("CHAT_GPT_KEY", key + "\r\nX-Injected: yes");
    auto writer = make_writer();
    EXPECT_EQ(writer->findMood("Night Drive", "Aurora Vale"), std::nullopt);
    EXPECT_EQ(chat.chat_count(), 0u);
    EXPECT_EQ(log.stdout_lines(),
              std::vector<std::string>{"Error generating mood prompt: the chat key holds a line break"});
}

// The key goes out over https, or over plain http to this machine only. The
// IPv4-mapped form of 127.0.0.1 reaches the stand-in all the same, but the
// client does not count it as this machine: it stands for any other host.
TEST_F(GptHandlerTest, TheKeyIsNeverSentOverPlainHttpToAnotherMachine)
{
    const std::string port = chat.base_url().substr(chat.base_url().rfind(':') + 1);
    env.set("OPENAI_BASE_URL", "http://[::ffff:127.0.0.1]:" + port);
    auto writer = make_writer();
    EXPECT_EQ(writer->findMood("Night Drive", "Aurora Vale"), std::nullopt);
    EXPECT_EQ(chat.server().requests().size(), 0u);
    const auto lines = log.stdout_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Error generating mood prompt: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("plain http"), std::string::npos) << lines[0];
}

// ---- the stand-in's own answers, which the loop's tests rely on -------------

TEST_F(GptHandlerTest, StandInRulesAnswerEachRequestKindInItsShape)
{
    auto writer = make_writer();
    const auto batch = writer->generate_sequential_prompts("Night Drive", "Aurora Vale", "Unknown Album", "Escape",
                                                           "Restless", "x", 3, 200);
    ASSERT_TRUE(batch.has_value());
    std::vector<std::string> lines;
    for (size_t start = 0; start <= batch->size();) {
        const size_t end = std::min(batch->find('\n', start), batch->size());
        lines.push_back(batch->substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[1].empty() && lines[3].empty());
    EXPECT_NE(lines[0].find("Night Drive"), std::string::npos);

    EXPECT_EQ(writer->generateUserPrompt(std::vector<std::string>{"make it blue"}),
              "Show this vividly: ['make it blue']");
    EXPECT_FALSE(writer->findMood("Night Drive", "Aurora Vale").value_or("").empty());
}

// ---- the key stays out of every log ----------------------------------------

TEST_F(GptHandlerTest, TheKeyNeverReachesALogLine)
{
    auto writer = make_writer(400);
    // A service that quotes the whole key back in its error text.
    const std::string echoing =
        nlohmann::json{{"error", {{"message", "Incorrect API key provided: " + key + "."}, {"type", "invalid_request_error"},
                                  {"code", "invalid_api_key"}}}}
            .dump();
    chat.server().script("POST", ChatStandIn::kPath, StubAnswer::json(echoing, 401));
    writer->findMood("Night Drive", "Aurora Vale");
    EXPECT_EQ(log.stdout_lines(),
              std::vector<std::string>{"Error generating mood prompt: HTTP 401: Incorrect API key provided: ***."});

    // Every other path, good and bad, with a key the service expects.
    chat.set_expected_key(key);
    writer->ResetContext("Old Song", "Night Drive", "Aurora Vale");
    writer->reset_context("Night Drive", "Aurora Vale", "");
    writer->set_lyrics_context(std::vector<std::string>{"la la"});
    writer->generate_sequential_prompts("Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless", "x", 1, 2);
    writer->generate_the_rest("p", "Night Drive", "Aurora Vale", "Unknown Album", "Escape", "Restless", "x", 1.5,
                              "the songs", "blue");
    for (Fault fault : {Fault::Status, Fault::NotJson, Fault::NoChoices, Fault::ContentNotString, Fault::Refusal,
                        Fault::Drop}) {
        chat.fail_next(fault);
        writer->findTheams("Night Drive", "Aurora Vale");
    }
    chat.fail_next(Fault::Delay, 1, 3000);
    writer->findTheams("Night Drive", "Aurora Vale");

    chat.set_expected_key(std::string("sk-some-other-key"));
    writer->findTheams("Night Drive", "Aurora Vale");

    EXPECT_GE(chat.chat_count(), 15u);
    for (const auto& request : chat.chat_requests())
        EXPECT_EQ(request.authorization, "Bearer " + key);
    EXPECT_FALSE(log.contains(key));
    EXPECT_FALSE(log.contains(key.substr(8))); // nor its secret part
}

} // namespace
