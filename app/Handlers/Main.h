#pragma once

#include "Core/TimeSource.h"
#include "Handlers/FeedbackProvider.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/SessionClient.h"
#include "Handlers/SessionControl.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class GenerationHandler;
class PromptHandler;

// A generation session: binds one music platform to the pipeline. It picks the
// platform's now-playing source, makes the image client and the generation
// loop, runs the loop on a background thread and keeps, on a second one, a
// once-a-second snapshot of the loop's prompts and picture addresses for the
// main window.
//
// Always held by a std::shared_ptr: each thread of a run holds the session
// too, so a session that the window lets go lives until its threads have
// ended. The threads are detached and never keep the process alive.
//
// Every call of `run` starts a new run with a number of its own. A thread of
// an earlier run ends at its next check, and a thread of the new run waits
// (on its own thread) for its predecessor to end before it starts, so a
// session never has two loop threads or two snapshot threads at work.
class Main : public SessionControl, public std::enable_shared_from_this<Main> {
public:
    // Builds the source for `platform` from `client`: "spotify" needs the
    // Spotify Web API client, "apple" the Apple Music listener (kept, not
    // read: the source reads the user's now-playing record). Throws
    // std::invalid_argument for a platform without a source and for a client
    // that is missing or of the wrong kind. `time` paces the threads;
    // `source`, when given, stands in for the platform's source (tests), after
    // the same checks.
    Main(SessionClient client, std::shared_ptr<FeedbackProvider> user_prompt_manger, std::string userID,
         std::string api_key, std::string platform, std::shared_ptr<TimeSource> time = TimeSource::system(),
         std::shared_ptr<NowPlayingSource> source = nullptr);
    ~Main() override;

    Main(const Main&) = delete;
    Main& operator=(const Main&) = delete;

    // Starts the loop thread and the snapshot thread and returns at once.
    // Failures are logged, never thrown.
    void run();
    // Asks both threads to stop and empties the loop's lists; never waits.
    // Called from the GUI thread, and from the loop thread on the Apple Music
    // time-out.
    void stop_all_threads() override;
    // The snapshot task of the run current at the call, on the caller's
    // thread: repeated once a second while the session runs.
    void update_gui_data();

    // The latest snapshot, as consistent copies.
    std::vector<std::string> gui_prompts() const;
    std::vector<std::string> urlList() const;
    // Both lists from the same snapshot: (gui_prompts, urlList).
    std::pair<std::vector<std::string>, std::vector<std::string>> gui_snapshot() const;

    // Told on the loop thread each time the loop adds a picture address,
    // with the address and its prompt, once a snapshot that holds it is
    // published; not after a stop. May be set (or cleared with null) from
    // any thread.
    using PictureListener = std::function<void(const std::string& address, const std::string& prompt)>;
    void set_picture_listener(PictureListener listener);
    // The prompt each of `addresses` was made from, at the same positions
    // (empty where it is not known).
    std::vector<std::string> prompts_of(const std::vector<std::string>& addresses) const;

    // How many loop and snapshot threads of this session are at work or
    // waiting for their turn (for tests and diagnostics).
    int loop_threads() const;
    int snapshot_threads() const;

    const std::string key_value;
    const SessionClient client;
    const std::string userID;
    const std::string platform;
    const std::shared_ptr<FeedbackProvider> user_prompt_manger;

private:
    // Construction step one, before the image client reads its key.
    struct EnvironmentStep {
        EnvironmentStep();
    };
    EnvironmentStep environment_step_;
    const std::shared_ptr<TimeSource> time_;

public:
    const std::shared_ptr<GenerationHandler> generation_handler;
    const std::shared_ptr<NowPlayingSource> current_song_finder;
    const std::unique_ptr<PromptHandler> prompt_handler;
    // The snapshot task goes on while set. Written on the GUI thread (and on
    // the loop thread by the Apple Music time-out), read on the others.
    std::atomic<bool> running{true};

private:
    // One kind of thread (loop or snapshot): at most one of its threads
    // works at a time; a newer run's thread waits for the older one to leave.
    struct Turn {
        mutable std::mutex mutex;
        std::condition_variable released;
        bool taken = false;
        int threads = 0;
    };

    bool is_current(unsigned long long run) const { return run_number_.load() == run; }
    // Waits for the turn; false when the run was replaced while waiting.
    bool take_turn(Turn& turn, unsigned long long run);
    void leave_turn(Turn& turn, bool had_turn);
    void wake_waiting_threads();

    void loop_task(unsigned long long run);
    void snapshot_task(unsigned long long run);
    void snapshot_once(unsigned long long run);
    // False when the run was stopped or replaced: nothing was published.
    bool publish(unsigned long long run, std::vector<std::string> prompts, std::vector<std::string> addresses);
    void picture_added(const std::string& address, const std::string& prompt);

    std::atomic<unsigned long long> run_number_{0};
    Turn loop_turn_;
    Turn snapshot_turn_;

    // Guards the snapshot, and orders each publication against a stop: a
    // copy taken before a stop is never published after it.
    mutable std::mutex snapshot_mutex_;
    std::vector<std::string> gui_prompts_;
    std::vector<std::string> urlList_;
    // The prompts of the newest pictures by address, oldest first in `prompt_order_`.
    std::map<std::string, std::string> prompt_of_address_;
    std::deque<std::string> prompt_order_;

    mutable std::mutex listener_mutex_;
    PictureListener picture_listener_;
};
