#include "Handlers/PromptHandler.h"

#include "Core/Env.h"
#include "Core/Log.h"
#include "Handlers/FollowUpTasks.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptBatch.h"
#include "Handlers/PromptLoopState.h"
#include "Handlers/PromptType.h"

#include <mutex>

const char* const PromptHandler::kNoSongMessage = "No song currently playing.";
const char* const PromptHandler::kGptUnavailableMessage = "GPT is currently unavailable. Please try again shortly.";
const char* const PromptHandler::kImageServerMessage =
    "We're having trouble connecting to the image server. Images may be delayed or unavailable for now.";

namespace {

const char* const kUnknownAlbum = "Unknown Album";

std::string field(const SongRecord& song, const char* name)
{
    const auto it = song.find(name);
    return it == song.end() ? std::string() : it->second;
}

} // namespace

PromptHandler::PromptHandler(std::shared_ptr<void> /*client*/, std::shared_ptr<NowPlayingSource> current_song_finder,
                             std::string /*user_id*/, std::shared_ptr<GenerationHandler> generation_handler,
                             std::shared_ptr<FeedbackProvider> user_prompt_manager, std::string platform,
                             SessionControl* main, std::shared_ptr<TimeSource> time,
                             std::shared_ptr<GptHandler> gpt_handler)
    : shared_(std::make_shared<PromptLoopState>()),
      GenHandler(std::move(generation_handler)),
      userPromptManger(std::move(user_prompt_manager)),
      main_(main)
{
    shared_->source = std::move(current_song_finder);
    shared_->gpt = gpt_handler ? std::move(gpt_handler) : std::make_shared<GptHandler>();
    shared_->time = time ? std::move(time) : TimeSource::system();
    shared_->platform = std::move(platform);
    shared_->song_started_at = shared_->time->now();
}

PromptHandler::~PromptHandler() = default;

void PromptHandler::start()
{
    shared_->running = true;
}

void PromptHandler::stop()
{
    shared_->running = false;
}

bool PromptHandler::running() const
{
    return shared_->running;
}

void PromptHandler::set_picture_listener(PictureListener listener)
{
    picture_listener_ = std::move(listener);
}

void PromptHandler::clear_data()
{
    shared_->clear_lists();
}

std::vector<std::string> PromptHandler::prompts() const
{
    std::lock_guard<std::mutex> lock(shared_->lists_mutex);
    return shared_->prompts;
}

std::vector<std::string> PromptHandler::GeneratedList() const
{
    std::lock_guard<std::mutex> lock(shared_->lists_mutex);
    return shared_->GeneratedList;
}

std::vector<std::string> PromptHandler::workingPrompts() const
{
    std::lock_guard<std::mutex> lock(shared_->lists_mutex);
    return {shared_->workingPrompts.begin(), shared_->workingPrompts.end()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> PromptHandler::history_snapshot() const
{
    std::lock_guard<std::mutex> lock(shared_->lists_mutex);
    return {shared_->prompts, shared_->GeneratedList};
}

std::optional<std::string> PromptHandler::prev_song_id() const
{
    std::lock_guard<std::mutex> lock(shared_->song_mutex);
    return shared_->prev_song_id;
}

PromptHandler::SongMetadata PromptHandler::metadata() const
{
    return shared_->metadata();
}

bool PromptHandler::generation_blocked() const
{
    return shared_->generation_blocked;
}

const std::string& PromptHandler::platform() const
{
    return shared_->platform;
}

bool PromptHandler::wait_for_follow_ups(double timeout_seconds) const
{
    return shared_->follow_ups.wait_until_idle(timeout_seconds);
}

void PromptHandler::prompt()
{
    prompt([] { return true; });
}

void PromptHandler::prompt(const std::function<bool()>& keep_going)
{
    // A run starts afresh: Stop cleared the history, so the song playing now
    // gets its switch (and a first batch) even when it was followed before.
    {
        std::lock_guard<std::mutex> lock(shared_->song_mutex);
        shared_->prev_song_id.reset();
    }
    while (shared_->running && keep_going()) {
        run_iteration();
        shared_->time->sleep(1.0);
    }
}

void PromptHandler::run_iteration()
{
    PromptLoopState& s = *shared_;
    try {
        const std::optional<SongRecord> song = s.source->find_current_song();
        if (!song) {
            Log::print("No song currently playing. Retrying...");
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            s.append_prompt_locked(kNoSongMessage);
            return;
        }

        time_context = s.source->get_time_context();
        const int elapsed_time = PromptLoopState::time_value(time_context, "elapsed_time");
        read_feedback();
        const bool same_song = still_following(field(*song, "id"), elapsed_time);
        PrevTime = elapsed_time;

        if (!same_song)
            switch_song(*song);

        if (!s.generation_blocked)
            process_one_entry();

        bool queue_empty = false;
        {
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            queue_empty = s.workingPrompts.empty();
        }
        if (queue_empty && !s.generation_blocked)
            start_follow_up();
    } catch (const std::exception& e) {
        Log::print(std::string("Unexpected error in prompt loop: ") + e.what());
    }
}

bool PromptHandler::still_following(const std::string& id, int elapsed_time)
{
    PromptLoopState& s = *shared_;
    std::optional<std::string> followed;
    double started_at = 0;
    {
        std::lock_guard<std::mutex> lock(s.song_mutex);
        followed = s.prev_song_id;
        started_at = s.song_started_at;
    }
    const bool same_song = followed && *followed == id;

    if (s.platform == "spotify" && same_song && elapsed_time < PrevTime) {
        Log::print("Detected repeat or manual restart \xE2\x80\x94 clearing prompt state.");
        clear_data();
        // The song starts over: its switch runs again, so that pictures come
        // for the rest of it.
        return false;
    }

    if (s.platform == "apple" && same_song && s.time->now() - started_at > kAppleSongTimeoutSeconds) {
        // The rest of this iteration still runs; the loop ends after it.
        if (main_) {
            main_->stop_all_threads();
        } else {
            stop();
            clear_data();
        }
    }
    return same_song;
}

void PromptHandler::read_feedback()
{
    if (!userPromptManger)
        return;
    feedback_list = userPromptManger->get_feedback_list();
    if (feedback_list == user_feedback)
        return;
    const std::optional<std::string> directive = shared_->gpt->generateUserPrompt(feedback_list);
    {
        std::lock_guard<std::mutex> lock(shared_->song_mutex);
        shared_->fields.Feedback_Prompt = directive.value_or(std::string());
    }
    user_feedback = feedback_list;
    Log::print("Prompted feedback: " + GptHandler::bracket_list(feedback_list));
}

void PromptHandler::switch_song(const SongRecord& song)
{
    PromptLoopState& s = *shared_;
    const std::string name = field(song, "name");
    const std::string artist = field(song, "artist");
    Log::print("New song detected: " + name + " by " + artist);

    std::string previous_song;
    {
        std::lock_guard<std::mutex> lock(s.song_mutex);
        s.prev_song_id = field(song, "id");
        previous_song = s.fields.Song;
    }
    s.gpt->ResetContext(previous_song, name, artist);
    clear_data();

    prepare_metadata(song);

    {
        std::lock_guard<std::mutex> lock(s.song_mutex);
        s.song_started_at = s.time->now();
    }
    s.generation_blocked = false;
    first_batch();
}

void PromptHandler::prepare_metadata(const SongRecord& song)
{
    PromptLoopState& s = *shared_;
    try {
        std::string song_name, artist, album;
        {
            std::lock_guard<std::mutex> lock(s.song_mutex);
            song_name = s.fields.Song = field(song, "name");
            artist = s.fields.Artist = field(song, "artist");
            const auto it = song.find("album");
            album = s.fields.Album = (it == song.end()) ? std::string(kUnknownAlbum) : it->second;
        }

        s.gpt->reset_context(song_name, artist, album);
        s.gpt->clear_lyrics_context();

        if (s.platform == "local") {
            if (auto* lyrics = dynamic_cast<LyricsSource*>(s.source.get())) {
                try {
                    lyrics->get_lyrics();
                    const std::vector<std::string> chunks = lyrics->get_lyrics_chunks();
                    if (!chunks.empty())
                        s.gpt->set_lyrics_context(chunks);
                } catch (const std::exception&) {
                    // Without lyrics the moment context falls back to the song position.
                }
            }
        }

        const std::string mood = s.gpt->findMood(song_name, artist).value_or(std::string());
        {
            std::lock_guard<std::mutex> lock(s.song_mutex);
            s.fields.Mood = mood;
        }
        const std::string themes = s.gpt->findTheams(song_name, artist).value_or(std::string());
        const std::string imagery = s.catalogue.getImageryForPrompt();
        {
            std::lock_guard<std::mutex> lock(s.song_mutex);
            s.fields.Themes = themes;
            s.fields.Imagery = imagery;
        }
        Log::print("Metadata prepared: " + song_name + ", " + artist + ", " + album + ", Mood: " + mood +
                   ", Themes: " + themes);
    } catch (const std::exception& e) {
        Log::print(std::string("Error preparing metadata: ") + e.what());
    }
}

void PromptHandler::first_batch()
{
    PromptLoopState& s = *shared_;
    SongMetadata m = metadata();
    if (m.Song.empty() || m.Artist.empty() || m.Mood.empty() || m.Themes.empty() || m.Imagery.empty()) {
        Log::print("Missing required metadata fields for prompt generation.");
        Log::print(m.Song + " " + m.Artist + " " + m.Mood + " " + m.Themes + " " + m.Imagery);
        return;
    }

    s.refresh_imagery();
    m = metadata();

    int elapsed = 0, length = 0;
    s.fresh_time_context(elapsed, length);

    const std::optional<std::string> answer =
        s.gpt->generate_sequential_prompts(m.Song, m.Artist, m.Album, m.Themes, m.Mood, m.Imagery, elapsed, length);
    std::vector<std::string> entries;
    if (answer)
        entries = PromptBatch::first_batch_entries(*answer);

    if (!answer) {
        Log::print("[GPT ERROR] Initial prompt generation failed: no answer from the chat service");
        std::lock_guard<std::mutex> lock(s.lists_mutex);
        s.workingPrompts.clear();
        s.GeneratedList.clear();
        s.prompts.assign(1, kGptUnavailableMessage);
        s.generation_blocked = true;
        return;
    }

    std::lock_guard<std::mutex> lock(s.lists_mutex);
    s.workingPrompts.insert(s.workingPrompts.end(), entries.begin(), entries.end());
}

void PromptHandler::process_one_entry()
{
    PromptLoopState& s = *shared_;
    try {
        {
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            if (s.workingPrompts.empty())
                return;
        }

        const std::optional<SongRecord> song = s.source->find_current_song();
        if (song && field(*song, "id") != prev_song_id().value_or(std::string())) {
            Log::print("Song changed while processing prompts. Exiting.");
            clear_data();
            return;
        }

        std::string entry;
        unsigned long long taken_at_clear = 0;
        {
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            if (s.workingPrompts.empty())
                return;
            entry = trim_copy(s.workingPrompts.front());
            s.workingPrompts.pop_front();
            taken_at_clear = s.clear_count;
        }
        if (entry.empty()) {
            Log::print("Skipped empty prompt");
            return;
        }

        const std::optional<std::string> address = GenHandler->create_for_style(s.catalogue.getCurPromp(), entry);
        // A Stop or a song change cleared the lists while the picture was
        // made: its picture, or its failure, belongs to what was cleared.
        std::unique_lock<std::mutex> lock(s.lists_mutex);
        if (s.clear_count != taken_at_clear) {
            lock.unlock();
            Log::print("Dropped a picture made for lists that were cleared meanwhile.");
            return;
        }
        if (address && !address->empty()) {
            s.append_picture_locked(*address);
            s.append_prompt_locked(entry + "\n");
            lock.unlock();
            if (picture_listener_)
                picture_listener_(*address, entry);
            return;
        }
        Log::print("[GEN ERROR] Image generation failed \xE2\x80\x94 model may be down");
        s.append_prompt_locked(kImageServerMessage);
        // Under the lock: a Stop's clear cannot fall between the check and this.
        s.generation_blocked = true;
    } catch (const std::exception& e) {
        Log::print(std::string("Error processing prompt: ") + e.what());
    }
}

void PromptHandler::start_follow_up()
{
    FollowUpTasks::start(shared_);
}
