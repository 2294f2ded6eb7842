#include "Handlers/PromptLoopState.h"

#include "Core/Log.h"
#include "Handlers/PromptType.h"

namespace {

template <typename List>
void keep_last(List& list, size_t limit)
{
    if (list.size() > limit)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

} // namespace

PromptLoopState::PromptLoopState() : catalogue(PromptType::instance()) {}

int PromptLoopState::time_value(const TimeContext& context, const char* name)
{
    const auto it = context.find(name);
    return it == context.end() ? 0 : it->second;
}

void PromptLoopState::append_prompt_locked(std::string entry)
{
    prompts.push_back(std::move(entry));
    keep_last(prompts, PromptHandler::MAX_HISTORY);
}

void PromptLoopState::append_picture_locked(std::string address)
{
    GeneratedList.push_back(std::move(address));
    keep_last(GeneratedList, PromptHandler::MAX_HISTORY);
}

void PromptLoopState::clear_lists()
{
    std::lock_guard<std::mutex> lock(lists_mutex);
    workingPrompts.clear();
    prompts.clear();
    GeneratedList.clear();
    ++clear_count;
}

unsigned long long PromptLoopState::clears() const
{
    std::lock_guard<std::mutex> lock(lists_mutex);
    return clear_count;
}

PromptLoopState::SongMetadata PromptLoopState::metadata() const
{
    std::lock_guard<std::mutex> lock(song_mutex);
    return fields;
}

void PromptLoopState::refresh_imagery()
{
    std::string imagery;
    {
        std::lock_guard<std::mutex> lock(song_mutex);
        if (fields.Song.empty() || fields.Artist.empty() || fields.Mood.empty() || fields.Themes.empty())
            return;
        imagery = fields.Imagery = catalogue.getImageryForPrompt();
    }
    Log::print("Metadata refreshed with new imagery: " + imagery);
}

TimeContext PromptLoopState::fresh_time_context(int& elapsed, int& length)
{
    TimeContext context = source->get_time_context();
    elapsed = time_value(context, "elapsed_time");
    length = time_value(context, "song_length");
    Log::info("[TimeContext] platform=" + platform + " elapsed=" + std::to_string(elapsed) +
              "s / length=" + std::to_string(length) + "s");
    return context;
}
