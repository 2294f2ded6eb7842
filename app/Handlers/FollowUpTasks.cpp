#include "Handlers/FollowUpTasks.h"

#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptBatch.h"
#include "Handlers/PromptLoopState.h"

#include <chrono>
#include <exception>

namespace {

using SongMetadata = PromptHandler::SongMetadata;

bool described(const SongMetadata& m)
{
    return !m.Song.empty() && !m.Artist.empty() && !m.Mood.empty() && !m.Themes.empty() && !m.Imagery.empty();
}

// Asks the chat service for the batch after `previous_prompt`. Spotify tells
// the song's position; on the other platforms it is the time since the
// switch, and the length is a text.
std::optional<std::string> ask_for_batch(PromptLoopState& s, const std::string& previous_prompt)
{
    SongMetadata m;
    double started_at = 0;
    {
        std::lock_guard<std::mutex> lock(s.song_mutex);
        m = s.fields;
        started_at = s.song_started_at;
    }
    std::optional<SongSeconds> position;
    std::optional<SongSeconds> length;
    if (s.platform == "spotify") {
        int elapsed = 0, song_length = 0;
        s.fresh_time_context(elapsed, song_length);
        position = SongSeconds(elapsed);
        length = SongSeconds(song_length);
    } else {
        position = SongSeconds(s.time->now() - started_at);
        length = SongSeconds("the songs");
    }
    return s.gpt->generate_the_rest(previous_prompt, m.Song, m.Artist, m.Album, m.Themes, m.Mood, m.Imagery,
                                    *position, *length, m.Feedback_Prompt);
}

// Queues the batch's entries unless the lists were cleared since the loop asked.
void queue_unless_cleared(PromptLoopState& s, const std::vector<std::string>& entries,
                          unsigned long long asked_at_clear)
{
    if (entries.empty())
        return;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(s.lists_mutex);
        dropped = s.clear_count != asked_at_clear;
        if (!dropped)
            s.workingPrompts.insert(s.workingPrompts.end(), entries.begin(), entries.end());
    }
    if (dropped)
        Log::print("Dropped follow-up prompts made for a song that is no longer followed.");
}

} // namespace

void FollowUpTasks::start(const std::shared_ptr<PromptLoopState>& state)
{
    const unsigned long long clears = state->clears();
    if (!state->follow_ups.enter(clears))
        return;
    try {
        ThreadEntry::start("follow-up prompts", [state, clears] {
            follow_up(*state, clears);
            state->follow_ups.leave(clears);
        }).detach();
    } catch (const std::exception& e) {
        state->follow_ups.leave(clears);
        Log::print(std::string("Error starting follow-up prompts thread: ") + e.what());
    }
}

bool FollowUpTasks::wait_until_idle(double timeout_seconds) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [this] { return running_ == 0; });
}

bool FollowUpTasks::enter(unsigned long long clears)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (by_clear_.count(clears) > 0 || running_ >= kMaxFollowUpTasks)
        return false;
    ++running_;
    ++by_clear_[clears];
    return true;
}

void FollowUpTasks::leave(unsigned long long clears)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        if (--by_clear_[clears] == 0)
            by_clear_.erase(clears);
    }
    done_.notify_all();
}

void FollowUpTasks::follow_up(PromptLoopState& s, unsigned long long asked_at_clear)
{
    try {
        std::optional<std::string> previous_prompt;
        {
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            if (s.clear_count != asked_at_clear)
                return; // cleared since the loop asked: the batch would be dropped
            if (!s.prompts.empty())
                previous_prompt = s.prompts.back();
        }
        if (!described(s.metadata()) || !previous_prompt) {
            Log::print("Missing required metadata or prompt context for follow-up generation.");
            return;
        }
        s.refresh_imagery();
        const std::optional<std::string> answer = ask_for_batch(s, *previous_prompt);
        if (!answer || answer->empty())
            return;
        queue_unless_cleared(s, PromptBatch::follow_up_entries(*answer), asked_at_clear);
    } catch (const std::exception& e) {
        Log::print(std::string("Error generating follow-up prompts: ") + e.what());
    }
}
