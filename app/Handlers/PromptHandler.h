#pragma once

#include "Core/TimeSource.h"
#include "Handlers/FeedbackProvider.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/SessionControl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class GenerationHandler;
class GptHandler;
struct PromptLoopState;

// The generation loop. Once a second it asks the now-playing source which song
// plays; on a new song it resets its state, has the prompt writer describe the
// song and write a first batch of prompts, then turns one queued prompt into a
// picture per iteration. Whenever the queue runs dry a follow-up task (see
// FollowUpTasks) asks for the next batch in the background. It keeps the prompt and picture histories
// (twenty entries each) that the session copies for the window.
//
// Threads: `prompt()` runs on the session's loop thread; follow-up tasks run on
// threads of their own (one at a time for the current batch, a few more whose
// batches will be dropped) and outlive the handler if need be; the session
// reads the histories and calls `clear_data` from its snapshot thread; the GUI
// thread calls `start`, `stop` and `clear_data`.
class PromptHandler {
public:
    static constexpr size_t MAX_HISTORY = 20;
    static constexpr double kAppleSongTimeoutSeconds = 900.0;

    static const char* const kNoSongMessage;
    static const char* const kGptUnavailableMessage;
    static const char* const kImageServerMessage;

    // The song fields the loop keeps for the followed song.
    struct SongMetadata {
        std::string Song;
        std::string Artist;
        std::string Album;
        std::string Mood;
        std::string Themes;
        std::string Imagery;
        std::string Feedback_Prompt;
    };

    // `client` (the platform client) and `user_id` are accepted for the
    // session's sake and not used here. `main` may be null; the Apple Music
    // time-out then stops this loop alone. `gpt_handler` may be null: the loop
    // then makes its own writer.
    PromptHandler(std::shared_ptr<void> client, std::shared_ptr<NowPlayingSource> current_song_finder,
                  std::string user_id, std::shared_ptr<GenerationHandler> generation_handler,
                  std::shared_ptr<FeedbackProvider> user_prompt_manager, std::string platform,
                  SessionControl* main, std::shared_ptr<TimeSource> time = TimeSource::system(),
                  std::shared_ptr<GptHandler> gpt_handler = nullptr);
    ~PromptHandler();

    PromptHandler(const PromptHandler&) = delete;
    PromptHandler& operator=(const PromptHandler&) = delete;

    // The loop: runs on the caller's thread until `running` is cleared; a
    // stop takes effect when the current iteration ends. Each run starts
    // following no song, so its first iteration runs the song switch for
    // whatever plays then, the song of an earlier run included.
    void prompt();
    // The same loop, which also ends once `keep_going` answers false; it is
    // asked before each iteration. A session gives each of its runs its own
    // check, so that a loop thread of an earlier run ends at its next check
    // even when a later run has set `running` again.
    void prompt(const std::function<bool()>& keep_going);
    void start();
    void stop();
    bool running() const;

    // Told on the loop thread each time an address joins GeneratedList, with
    // the prompt it was made from, once the lists' lock is released. Set
    // before the loop runs.
    using PictureListener = std::function<void(const std::string& address, const std::string& prompt)>;
    void set_picture_listener(PictureListener listener);

    // Empties the working queue and both histories. Any follow-up batch asked
    // for before the clear is dropped when it arrives.
    void clear_data();

    // Copies, each taken under the lists' lock.
    std::vector<std::string> prompts() const;
    std::vector<std::string> GeneratedList() const;
    std::vector<std::string> workingPrompts() const;
    // Both histories from one moment: (prompts, GeneratedList).
    std::pair<std::vector<std::string>, std::vector<std::string>> history_snapshot() const;

    std::optional<std::string> prev_song_id() const;
    SongMetadata metadata() const;
    bool generation_blocked() const;
    const std::string& platform() const;

    // Waits (in real time) until no follow-up task is running; true when none is.
    bool wait_for_follow_ups(double timeout_seconds) const;

private:

    void run_iteration();
    // Whether the song `id` is the one followed and goes on: false for a new
    // song, and for a Spotify song that started over. Ends the session after
    // an Apple Music song has played for kAppleSongTimeoutSeconds.
    bool still_following(const std::string& id, int elapsed_time);
    void read_feedback();
    void switch_song(const SongRecord& song);
    void prepare_metadata(const SongRecord& song);
    void first_batch();
    void process_one_entry();
    void start_follow_up();

    std::shared_ptr<PromptLoopState> shared_;
    std::shared_ptr<GenerationHandler> GenHandler;
    std::shared_ptr<FeedbackProvider> userPromptManger;
    SessionControl* main_;
    PictureListener picture_listener_;

    // Loop thread only.
    TimeContext time_context;
    std::vector<std::string> feedback_list;
    std::vector<std::string> user_feedback;
    int PrevTime = 0;
};
