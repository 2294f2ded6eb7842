#pragma once

#include "Core/TimeSource.h"
#include "Handlers/FollowUpTasks.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/PromptHandler.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class GptHandler;
class PromptType;

// Everything a follow-up task touches, shared between the generation loop and
// its tasks, so that a task still waiting for the chat service when the
// session lets the loop go finds its state intact.
struct PromptLoopState {
    using SongMetadata = PromptHandler::SongMetadata;

    std::shared_ptr<NowPlayingSource> source;
    std::shared_ptr<GptHandler> gpt;
    std::shared_ptr<TimeSource> time;
    std::string platform;
    PromptType& catalogue;

    // The three lists, guarded together.
    mutable std::mutex lists_mutex;
    std::deque<std::string> workingPrompts;
    std::vector<std::string> prompts;
    std::vector<std::string> GeneratedList;
    // Counts the clears; a follow-up batch made before a clear is dropped.
    unsigned long long clear_count = 0;

    // The followed song's fields, written by a switch while tasks read them.
    mutable std::mutex song_mutex;
    std::optional<std::string> prev_song_id;
    SongMetadata fields;
    double song_started_at = 0;

    std::atomic<bool> running{true};
    std::atomic<bool> generation_blocked{false};

    FollowUpTasks follow_ups;

    PromptLoopState();

    // Under lists_mutex: a history entry, the oldest going beyond MAX_HISTORY.
    void append_prompt_locked(std::string entry);
    void append_picture_locked(std::string address);
    void clear_lists();
    // The clear count, under lists_mutex.
    unsigned long long clears() const;
    SongMetadata metadata() const;
    // Sets Imagery to the current style's phrase when the song is described.
    void refresh_imagery();
    // The source's time context now, with its two values, logged.
    TimeContext fresh_time_context(int& elapsed, int& length);

    // A value of a time context; 0 when absent.
    static int time_value(const TimeContext& context, const char* name);
};
