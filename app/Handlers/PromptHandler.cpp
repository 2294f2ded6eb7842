#include "Handlers/PromptHandler.h"

#include "Core/Env.h"
#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptType.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

const char* const PromptHandler::kNoSongMessage = "No song currently playing.";
const char* const PromptHandler::kGptUnavailableMessage = "GPT is currently unavailable. Please try again shortly.";
const char* const PromptHandler::kImageServerMessage =
    "We're having trouble connecting to the image server. Images may be delayed or unavailable for now.";

namespace {

const char* const kUnknownAlbum = "Unknown Album";
const char* const kBullet = "\xE2\x80\xA2"; // •

int time_value(const TimeContext& context, const char* name)
{
    const auto it = context.find(name);
    return it == context.end() ? 0 : it->second;
}

std::string field(const SongRecord& song, const char* name)
{
    const auto it = song.find(name);
    return it == song.end() ? std::string() : it->second;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

void remove_all(std::string& text, const std::string& what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// The entries of a first batch: every line that is not blank, trimmed.
std::vector<std::string> first_batch_entries(const std::string& answer)
{
    std::vector<std::string> entries;
    for (const auto& line : split_lines(answer)) {
        std::string trimmed = trim_copy(line);
        if (!trimmed.empty())
            entries.push_back(std::move(trimmed));
    }
    return entries;
}

// The entries of a follow-up batch: its non-blank lines, trimmed and without
// bullets or separators, between two empty entries.
std::vector<std::string> follow_up_entries(const std::string& answer)
{
    std::vector<std::string> kept;
    for (const auto& line : split_lines(answer)) {
        std::string trimmed = trim_copy(line);
        if (trimmed.empty())
            continue;
        remove_all(trimmed, kBullet);
        remove_all(trimmed, "---");
        kept.push_back(std::move(trimmed));
    }
    if (kept.empty())
        return {};
    std::vector<std::string> entries{""};
    entries.insert(entries.end(), kept.begin(), kept.end());
    entries.push_back("");
    return entries;
}

template <typename List>
void keep_last(List& list, size_t limit)
{
    if (list.size() > limit)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

} // namespace

// Everything a follow-up task touches lives here, shared between the handler
// and its tasks, so that a task still waiting for the chat service when the
// session lets the handler go finds its state intact.
struct PromptHandler::Shared {
    std::shared_ptr<NowPlayingSource> source;
    std::shared_ptr<GptHandler> gpt;
    std::shared_ptr<TimeSource> time;
    std::string platform;
    PromptType& catalogue = PromptType::instance();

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

    mutable std::mutex follow_up_mutex;
    mutable std::condition_variable follow_up_done;
    int follow_ups_running = 0;
    // Running tasks by the clear count they started under. Only those of the
    // latest clear hold the one slot; the others' batches will be dropped.
    std::map<unsigned long long, int> follow_ups_by_clear;

    void append_prompt_locked(std::string entry)
    {
        prompts.push_back(std::move(entry));
        keep_last(prompts, MAX_HISTORY);
    }

    void clear_lists()
    {
        std::lock_guard<std::mutex> lock(lists_mutex);
        workingPrompts.clear();
        prompts.clear();
        GeneratedList.clear();
        ++clear_count;
    }

    // Sets Imagery to the current style's phrase when the song is described.
    void refresh_imagery()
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

    TimeContext fresh_time_context(int& elapsed, int& length)
    {
        TimeContext context = source->get_time_context();
        elapsed = time_value(context, "elapsed_time");
        length = time_value(context, "song_length");
        Log::info("[TimeContext] platform=" + platform + " elapsed=" + std::to_string(elapsed) +
                  "s / length=" + std::to_string(length) + "s");
        return context;
    }

    static void follow_up(const std::shared_ptr<Shared>& self, unsigned long long asked_at_clear);
};

void PromptHandler::Shared::follow_up(const std::shared_ptr<Shared>& self, unsigned long long asked_at_clear)
{
    Shared& s = *self;
    try {
        std::string previous_prompt;
        bool have_history = false;
        {
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            if (s.clear_count != asked_at_clear)
                return; // cleared since the loop asked: the batch would be dropped
            have_history = !s.prompts.empty();
            if (have_history)
                previous_prompt = s.prompts.back();
        }
        SongMetadata m;
        {
            std::lock_guard<std::mutex> lock(s.song_mutex);
            m = s.fields;
        }
        if (m.Song.empty() || m.Artist.empty() || m.Mood.empty() || m.Themes.empty() || m.Imagery.empty() ||
            !have_history) {
            Log::print("Missing required metadata or prompt context for follow-up generation.");
            return;
        }

        s.refresh_imagery();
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
            // Other platforms: the time since the switch, and a text for the length.
            position = SongSeconds(s.time->now() - started_at);
            length = SongSeconds("the songs");
        }

        const std::optional<std::string> answer =
            s.gpt->generate_the_rest(previous_prompt, m.Song, m.Artist, m.Album, m.Themes, m.Mood, m.Imagery,
                                     *position, *length, m.Feedback_Prompt);
        if (!answer || answer->empty())
            return;
        const std::vector<std::string> entries = follow_up_entries(*answer);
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
    } catch (const std::exception& e) {
        Log::print(std::string("Error generating follow-up prompts: ") + e.what());
    }
}

PromptHandler::PromptHandler(std::shared_ptr<void> /*client*/, std::shared_ptr<NowPlayingSource> current_song_finder,
                             std::string /*user_id*/, std::shared_ptr<GenerationHandler> generation_handler,
                             std::shared_ptr<FeedbackProvider> user_prompt_manager, std::string platform,
                             SessionControl* main, std::shared_ptr<TimeSource> time,
                             std::shared_ptr<GptHandler> gpt_handler)
    : shared_(std::make_shared<Shared>()),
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
    std::lock_guard<std::mutex> lock(shared_->song_mutex);
    return shared_->fields;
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
    std::unique_lock<std::mutex> lock(shared_->follow_up_mutex);
    return shared_->follow_up_done.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                            [this] { return shared_->follow_ups_running == 0; });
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
    Shared& s = *shared_;
    try {
        const std::optional<SongRecord> song = s.source->find_current_song();
        if (!song) {
            Log::print("No song currently playing. Retrying...");
            std::lock_guard<std::mutex> lock(s.lists_mutex);
            s.append_prompt_locked(kNoSongMessage);
            return;
        }

        time_context = s.source->get_time_context();
        const std::string id = field(*song, "id");
        const int elapsed_time = time_value(time_context, "elapsed_time");

        read_feedback();

        std::optional<std::string> followed;
        double started_at = 0;
        {
            std::lock_guard<std::mutex> lock(s.song_mutex);
            followed = s.prev_song_id;
            started_at = s.song_started_at;
        }
        bool same_song = followed && *followed == id;

        if (s.platform == "spotify" && same_song && elapsed_time < PrevTime) {
            Log::print("Detected repeat or manual restart \xE2\x80\x94 clearing prompt state.");
            clear_data();
            // The song starts over: its switch runs again below, so that
            // pictures come for the rest of it.
            same_song = false;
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
    Shared& s = *shared_;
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
    Shared& s = *shared_;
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
    Shared& s = *shared_;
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
        entries = first_batch_entries(*answer);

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
    Shared& s = *shared_;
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
            s.GeneratedList.push_back(*address);
            keep_last(s.GeneratedList, MAX_HISTORY);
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
    Shared& s = *shared_;
    unsigned long long clears = 0;
    {
        std::lock_guard<std::mutex> lock(s.lists_mutex);
        clears = s.clear_count;
    }
    {
        // One task at a time for the current batch: while it waits for the
        // chat service, the loop does not pile up more behind it. A task from
        // before the latest clear does not hold back the new song's first
        // follow-up; the total stays bounded all the same.
        std::lock_guard<std::mutex> lock(s.follow_up_mutex);
        if (s.follow_ups_by_clear.count(clears) > 0 || s.follow_ups_running >= kMaxFollowUpTasks)
            return;
        ++s.follow_ups_running;
        ++s.follow_ups_by_clear[clears];
    }
    const auto finished = [](Shared& state, unsigned long long task_clears) {
        {
            std::lock_guard<std::mutex> lock(state.follow_up_mutex);
            --state.follow_ups_running;
            if (--state.follow_ups_by_clear[task_clears] == 0)
                state.follow_ups_by_clear.erase(task_clears);
        }
        state.follow_up_done.notify_all();
    };
    try {
        ThreadEntry::start("follow-up prompts", [task_state = shared_, clears, finished] {
            Shared::follow_up(task_state, clears);
            finished(*task_state, clears);
        }).detach();
    } catch (const std::exception& e) {
        finished(s, clears);
        Log::print(std::string("Error starting follow-up prompts thread: ") + e.what());
    }
}
