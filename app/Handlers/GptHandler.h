#pragma once

#include "Handlers/ChatClient.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

// A position or length in seconds as the generation loop hands it over: a
// whole number, a number with a fraction (seconds since the song switch), or a
// text that stands in for a number (the length "the songs"). It converts
// implicitly, so callers pass 42, 37.25 or "the songs" as they are.
class SongSeconds {
public:
    SongSeconds(int value) : value_(static_cast<long long>(value)) {}
    SongSeconds(long value) : value_(static_cast<long long>(value)) {}
    SongSeconds(long long value) : value_(value) {}
    SongSeconds(double value) : value_(value) {}
    SongSeconds(std::string text) : value_(std::move(text)) {}
    SongSeconds(const char* text) : value_(std::string(text ? text : "")) {}

    // As written into a request: decimal digits for a whole number, the
    // shortest digits that read back to the same double for a fraction, a
    // text unchanged.
    std::string text() const;
    // Read as a number; a text that is not one counts as 0.
    double number() const;

private:
    std::variant<long long, double, std::string> value_;
};

// The prompt writer: every chat request of the generation pipeline (reset
// notes, mood, themes, moment context, feedback directive, prompt batches).
// No operation fails towards its caller: a failure prints its message and the
// operation returns nothing. All operations block until the chat service
// answers or the chat client's time-out ends the wait.
//
// One writer belongs to one generation loop; its loop thread and any number of
// follow-up tasks call it at the same time. The context cache and the lyric
// chunks are guarded by one lock that is never held during a request.
class GptHandler {
public:
    static constexpr const char* kModel = "gpt-4.1-nano";
    static constexpr const char* kKeyVariable = "CHAT_GPT_KEY";
    // Names another model for a chat service that does not serve kModel
    // (a local OpenAI-compatible server).
    static constexpr const char* kModelVariable = "Gpt_ID";

    // The chat key is `api_key` when given, otherwise the environment variable
    // CHAT_GPT_KEY. The model is kModel unless Gpt_ID names one.
    // `chat_timeout_ms` bounds each chat request.
    explicit GptHandler(std::optional<std::string> api_key = std::nullopt,
                        long chat_timeout_ms = ChatClient::kDefaultTimeoutMs);

    GptHandler(const GptHandler&) = delete;
    GptHandler& operator=(const GptHandler&) = delete;

    // Reset notes sent at a song switch; their answers are ignored.
    void ResetContext(const std::string& song, const std::string& newsong, const std::string& singer);
    void reset_context(const std::string& song, const std::string& artist, const std::string& album);

    std::optional<std::string> findMood(const std::string& song, const std::string& artist);
    std::optional<std::string> findTheams(const std::string& song, const std::string& artist);

    // The moment context: from the next lyric chunk when there is one,
    // otherwise from the 5-second bucket of `elapsed_time` (cached per song,
    // artist, length and bucket).
    std::optional<std::string> findSongContex(const std::string& song, const std::string& artist,
                                              const SongSeconds& song_length, const SongSeconds& elapsed_time);

    // The feedback directive, with surrounding white space removed. A list is
    // written in bracket form (['make it blue', 'add rain']); a single text as it is.
    std::optional<std::string> generateUserPrompt(const std::vector<std::string>& promptList);
    std::optional<std::string> generateUserPrompt(const std::string& feedback);

    // Raw answer text of the first batch of three prompts of a song.
    std::optional<std::string> generate_sequential_prompts(const std::string& song_name,
                                                           const std::string& artist_name,
                                                           const std::string& album_name,
                                                           const std::string& themes, const std::string& mood,
                                                           const std::string& imagery,
                                                           const SongSeconds& elapsed_time,
                                                           const SongSeconds& song_length);

    // Raw answer text of a follow-up batch. `last_prompt` and `userFeedback`
    // (the feedback directive) may be empty; each adds its block only when set.
    std::optional<std::string> generate_the_rest(const std::string& last_prompt, const std::string& song_name,
                                                 const std::string& artist_name, const std::string& album_name,
                                                 const std::string& themes, const std::string& mood,
                                                 const std::string& imagery, const SongSeconds& elapsed_time,
                                                 const SongSeconds& song_length, const std::string& userFeedback);

    // Lyric chunks of the current song, handed out once each, front first.
    void set_lyrics_context(const std::optional<std::vector<std::string>>& chunks);
    void clear_lyrics_context();

    // floor(seconds / size) * size; a negative or unreadable value counts as 0.
    static long long _bucket(const SongSeconds& seconds, int size = 5);
    // The bracket form of a feedback list.
    static std::string bracket_list(const std::vector<std::string>& entries);

    static const char* const kSystemPrompt;

private:
    using CacheKey = std::tuple<std::string, std::string, std::string, long long>;

    std::optional<std::string> chat(const std::vector<ChatMessage>& messages, const std::string& failure_prefix,
                                    const nlohmann::ordered_json& parameters = nlohmann::ordered_json::object());
    std::optional<std::string> take_lyric_chunk();
    std::optional<std::string> feedback_directive(const std::string& feedback_text);
    static std::string style_hint();

    ChatClient client_;
    const std::string model_;

    std::mutex mutex_; // guards _context_cache and _lyrics_chunks
    std::map<CacheKey, std::string> _context_cache;
    std::vector<std::string> _lyrics_chunks;
};
