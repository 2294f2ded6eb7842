#include "Handlers/GptHandler.h"

#include "Core/Env.h"
#include "Core/Log.h"
#include "Handlers/PromptType.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

using nlohmann::ordered_json;

const char* const GptHandler::kSystemPrompt =
    "You are generating prompts for artistic image generation. Some songs include difficult topics like "
    "violence, grief, or addiction. Do not filter or sanitize these themes \u2014 express them visually and "
    "emotionally, with honesty and artistic integrity. This is for cinematic art, not moral judgment or "
    "moderation.";

namespace {

// Appended to the last instruction of both batch requests, directly after its
// final word.
const char* const kActiveMomentRule =
    "Make sure each image prompt depicts a visually active moment \u2014 something is happening, changing, or "
    "emotionally unfolding.Avoid static poses or idle objects. Each scene should contain motion, emotional "
    "tension, or implied cause-effect energy that brings it to life.The goal is not just atmosphere, but "
    "cinematic storytelling through visuals.";

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

std::string hex_escape(unsigned value)
{
    static const char* const digits = "0123456789abcdef";
    std::string text = "\\x";
    text += digits[(value >> 4) & 0xF];
    text += digits[value & 0xF];
    return text;
}

// One entry of the bracket form: quoted, with backslashes, the chosen quote
// and control characters escaped.
std::string quoted_entry(const std::string& entry)
{
    const bool has_single = entry.find('\'') != std::string::npos;
    const bool has_double = entry.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string text(1, quote);
    for (size_t i = 0; i < entry.size(); ++i) {
        const auto byte = static_cast<unsigned char>(entry[i]);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte == static_cast<unsigned char>(quote)) {
            text += '\\';
            text += quote;
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            text += hex_escape(byte);
        } else if (byte == 0xC2 && i + 1 < entry.size() && static_cast<unsigned char>(entry[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(entry[i + 1]) <= 0x9F) {
            // The C1 control characters U+0080 to U+009F.
            text += hex_escape(static_cast<unsigned char>(entry[i + 1]));
            ++i;
        } else {
            text += static_cast<char>(byte);
        }
    }
    text += quote;
    return text;
}

} // namespace

std::string SongSeconds::text() const
{
    if (const auto* whole = std::get_if<long long>(&value_))
        return std::to_string(*whole);
    if (const auto* fraction = std::get_if<double>(&value_)) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *fraction);
        return std::string(buffer, result.ptr);
    }
    return std::get<std::string>(value_);
}

double SongSeconds::number() const
{
    if (const auto* whole = std::get_if<long long>(&value_))
        return static_cast<double>(*whole);
    if (const auto* fraction = std::get_if<double>(&value_))
        return *fraction;
    const std::string text = trim_copy(std::get<std::string>(value_));
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    double value = 0;
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc() || result.ptr != end)
        return 0;
    return value;
}

GptHandler::GptHandler(std::optional<std::string> api_key, long chat_timeout_ms)
    : client_(api_key ? *api_key : Env::value(kKeyVariable), chat_timeout_ms),
      model_(trim_copy(Env::value(kModelVariable)).empty() ? kModel : trim_copy(Env::value(kModelVariable)))
{
}

long long GptHandler::_bucket(const SongSeconds& seconds, int size)
{
    const double value = seconds.number();
    if (size <= 0 || !std::isfinite(value) || value <= 0)
        return 0;
    const double bucket = std::floor(value / size) * size;
    // Far beyond any song, but it must not overflow.
    if (bucket >= 9.0e18)
        return 9000000000000000000LL;
    return static_cast<long long>(bucket);
}

std::string GptHandler::bracket_list(const std::vector<std::string>& entries)
{
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += quoted_entry(entries[i]);
    }
    text += "]";
    return text;
}

std::optional<std::string> GptHandler::chat(const std::vector<ChatMessage>& messages,
                                            const std::string& failure_prefix, const ordered_json& parameters)
{
    std::string error;
    try {
        ChatResult result = client_.complete(model_, messages, parameters);
        if (result.ok())
            return std::move(result.content);
        error = std::move(result.error);
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown failure";
    }
    Log::print(failure_prefix + error);
    return std::nullopt;
}

std::string GptHandler::style_hint()
{
    try {
        return PromptType::instance().short_style_hint();
    } catch (...) {
        return {};
    }
}

void GptHandler::ResetContext(const std::string& song, const std::string& newsong, const std::string& singer)
{
    const std::string text = "The previous song '" + song + "' has ended. Reset your context. The new active song is '" +
                             newsong + "' by " + singer + ". From now on, only consider the new song.";
    ordered_json parameters = ordered_json::object();
    parameters["max_tokens"] = 1;
    parameters["temperature"] = 0.0;
    chat({{"system", kSystemPrompt}, {"user", text}}, "Error resetting GPT context: ", parameters);
}

void GptHandler::reset_context(const std::string& song, const std::string& artist, const std::string& album)
{
    const std::string text = join_lines({
        "A new song is beginning. Forget all prior music or imagery.",
        "",
        "Prepare to analyze a new track:",
        "Song: '" + song + "'",
        "Artist: " + artist,
        "Album: " + (album.empty() ? std::string("Unknown Album") : album),
        "Do not reference any past information. Start fresh and analyze only this track.",
    });
    chat({{"user", text}}, "Error generating mood prompt: ");
}

std::optional<std::string> GptHandler::findMood(const std::string& song, const std::string& artist)
{
    const std::string text =
        "Analyze the song '" + song + "' by " + artist +
        "' and describe its mood based strictly on the actual music and vocals. Do not assume or guess based on "
        "the artist or title. Focus only on what is expressed through the sound \u2014 the emotional tone, pace, "
        "texture, and energy. Write one descriptive paragraph that captures the mood clearly and visually, to "
        "help guide AI image generation.";
    return chat({{"system", kSystemPrompt}, {"user", text}}, "Error generating mood prompt: ");
}

std::optional<std::string> GptHandler::findTheams(const std::string& song, const std::string& artist)
{
    const std::string text = join_lines({
        "Carefully analyze the song '" + song + "' by " + artist + "'.",
        "Identify the specific themes or ideas expressed in this song \u2014 based strictly on its actual lyrics, "
        "tone, and instrumentation.",
        "Do not rely on genre, artist style, or common song tropes. Only include what is directly present in this "
        "track.",
        "Translate the themes into one short, vivid description that could guide AI-generated imagery.",
        "Use emotionally grounded, visually evocative language \u2014 including symbolic elements, colors, and "
        "environmental details \u2014 but ensure they are consistent with what the song communicates.",
        "Avoid generalizations. This description must be unique to this song alone.",
    });
    return chat({{"system", kSystemPrompt}, {"user", text}}, "Error generating prompt: ");
}

std::optional<std::string> GptHandler::take_lyric_chunk()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (_lyrics_chunks.empty())
        return std::nullopt;
    std::string chunk = std::move(_lyrics_chunks.front());
    _lyrics_chunks.erase(_lyrics_chunks.begin());
    return chunk;
}

std::optional<std::string> GptHandler::findSongContex(const std::string& song, const std::string& artist,
                                                      const SongSeconds& song_length, const SongSeconds& elapsed_time)
{
    const long long bucket = _bucket(elapsed_time);
    const std::string length_text = song_length.text();

    const std::optional<std::string> chunk = take_lyric_chunk();
    if (chunk && !chunk->empty()) {
        const std::string text = join_lines({
            "You're analyzing the song '" + song + "' by " + artist + " at ~" + std::to_string(bucket) + "s (of " +
                length_text + "s total).",
            "",
            "FOCUS LYRICS for this moment:",
            *chunk,
            "",
            "Task: In one or two short, visual sentences, describe the immediate mood, imagery, and action implied "
            "by these lines *right now*. Avoid summarizing the whole song. Be grounded, specific, and cinematic.",
        });
        if (auto answer = chat({{"system", kSystemPrompt}, {"user", text}},
                               "Error generating lyric-based song context: ")) {
            Log::print(*answer);
            return answer;
        }
    }

    const CacheKey key{song, artist, length_text, bucket};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto cached = _context_cache.find(key);
        if (cached != _context_cache.end() && !cached->second.empty())
            return cached->second;
    }

    const std::string text = join_lines({
        "Analyze the current moment in the song '" + song + "' by " + artist + "', at " + std::to_string(bucket) +
            " seconds out of " + length_text + " total.",
        "Describe only what is actively happening in the music or lyrics right now \u2014 do not summarize the song "
        "overall.",
        "Include the emotional tone, vocal intensity, lyrical focus, or instrumental shift if any.",
        "Express this as a short, visual sentence that could guide AI-generated imagery.",
        "Do not invent meaning, exaggerate, or interpret beyond what is clearly expressed at this point.",
        "Your response should feel like a snapshot: grounded, specific, and visual.",
    });
    std::optional<std::string> answer =
        chat({{"system", kSystemPrompt}, {"user", text}}, "Error generating song context prompt: ");
    if (answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        _context_cache[key] = *answer;
    }
    return answer;
}

std::optional<std::string> GptHandler::feedback_directive(const std::string& feedback_text)
{
    const std::string text = join_lines({
        "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
        "intentional and must guide what the viewer sees \u2014 even if it overrides or contrasts with the "
        "song\u2019s tone, themes, or logic.",
        "",
        "### User Feedback ###",
        feedback_text,
        "",
        "### Task ###",
        "- Translate the feedback into one visually specific, imaginative directive.",
        "- Treat it as a *creative instruction*, not a suggestion \u2014 the image must reflect this idea.",
        "- Embrace surreal, absurd, or unexpected elements if that\u2019s what the user wants to see.",
        "- Avoid vague language, technical terms, or meta commentary.",
        "- Describe a scene, moment, or concept that clearly visualizes the feedback.",
        "",
        "### Output ###",
        "Return one single sentence that vividly captures the user\u2019s intent as an image prompt.",
    });
    std::optional<std::string> answer =
        chat({{"system", kSystemPrompt}, {"user", text}}, "Error generating user prompt override: ");
    if (answer)
        return trim_copy(*answer);
    return answer;
}

std::optional<std::string> GptHandler::generateUserPrompt(const std::vector<std::string>& promptList)
{
    return feedback_directive(bracket_list(promptList));
}

std::optional<std::string> GptHandler::generateUserPrompt(const std::string& feedback)
{
    return feedback_directive(feedback);
}

std::optional<std::string> GptHandler::generate_sequential_prompts(
    const std::string& song_name, const std::string& artist_name, const std::string& album_name,
    const std::string& themes, const std::string& mood, const std::string& imagery, const SongSeconds& elapsed_time,
    const SongSeconds& song_length)
{
    const std::string song_context =
        findSongContex(song_name, artist_name, song_length, elapsed_time).value_or(std::string());
    const std::string hint = style_hint();

    const std::string text = join_lines({
        "You are an expert prompt engineer. Generate three separate image-generation prompts based on the current "
        "moment of the song.",
        "",
        "Song: '" + song_name + "' by " + artist_name,
        "Album: '" + album_name + "'",
        "Time in Song: " + elapsed_time.text() + " seconds out of " + song_length.text(),
        "",
        "Song Context:",
        song_context,
        "",
        "Themes: " + themes,
        "Mood: " + mood,
        "Imagery Style: " + imagery,
        "STYLE HINT (model): " + hint,
        "",
        "Instructions:",
        "- Each prompt should reflect the emotional tone and content of the song at this specific point",
        "- Do not invent stories or unrelated scenes \u2014 focus strictly on visually expressing the song itself",
        "- Each scene should include a clear focal subject or emotionally charged moment",
        "- Avoid empty settings or static objects unless deeply symbolic",
        "- Use immersive visual language: lighting, texture, movement, tension, contrast",
        "- Avoid numbering, lists, or extra formatting",
        "- Separate each of the three prompts with a blank line",
        std::string("- Output only the prompts \u2014 no explanations or comments") + kActiveMomentRule,
    });
    return chat({{"system", kSystemPrompt}, {"user", text}}, "Error generating prompt: ");
}

std::optional<std::string> GptHandler::generate_the_rest(
    const std::string& last_prompt, const std::string& song_name, const std::string& artist_name,
    const std::string& album_name, const std::string& themes, const std::string& mood, const std::string& imagery,
    const SongSeconds& elapsed_time, const SongSeconds& song_length, const std::string& userFeedback)
{
    const std::string song_context =
        findSongContex(song_name, artist_name, song_length, elapsed_time).value_or(std::string());
    const std::string hint = style_hint();

    std::vector<std::string> lines = {
        "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual tone "
        "of a song.",
        "",
        "Song: '" + song_name + "' by " + artist_name + " (Album: '" + album_name + "')",
        "Elapsed Time: " + elapsed_time.text() + "/" + song_length.text() + " seconds",
        "",
        "Context: " + song_context,
        "Themes: " + themes,
        "Mood: " + mood,
        "Imagery Style: " + imagery,
        "STYLE HINT (model): " + hint,
    };

    if (!userFeedback.empty()) {
        const std::string summary = generateUserPrompt(userFeedback).value_or(std::string());
        lines.insert(lines.end(), {
                                      "",
                                      "User Feedback:",
                                      trim_copy(userFeedback),
                                      "Feedback Summary:",
                                      trim_copy(summary),
                                      "(Incorporate user intent where visually appropriate \u2014 do not override "
                                      "the song's core mood or meaning.)",
                                  });
    }

    if (!last_prompt.empty())
        lines.insert(lines.end(), {"", "Prior Prompt:", trim_copy(last_prompt)});

    lines.insert(lines.end(), {
                                  "",
                                  "Instructions:",
                                  "- Each prompt should reflect the song\u2019s current feel and direction",
                                  "- Let any user feedback guide extra details, not override the song",
                                  "- Each scene should include a clear focal subject or emotionally charged moment",
                                  "- Avoid empty settings or static objects unless deeply symbolic",
                                  "- Use immersive visual language: lighting, texture, movement, tension, contrast",
                                  "- Avoid abstract summaries or metaphors",
                                  "- Separate each with a blank line \u2014 no numbers or formatting",
                                  std::string("- Return only the three prompts \u2014 no commentary or explanation") +
                                      kActiveMomentRule,
                              });

    return chat({{"system", kSystemPrompt}, {"user", join_lines(lines)}}, "Error generating prompt: ");
}

void GptHandler::set_lyrics_context(const std::optional<std::vector<std::string>>& chunks)
{
    std::lock_guard<std::mutex> lock(mutex_);
    _lyrics_chunks = chunks.value_or(std::vector<std::string>());
}

void GptHandler::clear_lyrics_context()
{
    std::lock_guard<std::mutex> lock(mutex_);
    _lyrics_chunks.clear();
}
