#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

struct PromptLoopState;

// The generation loop's follow-up tasks: whenever the working queue runs dry
// the loop asks for the next batch of prompts, on a thread of its own that
// may outlive the loop, continuing from the last prompt shown. The batch
// joins the queue unless the lists were cleared meanwhile (a song switch, a
// Stop): then it belongs to what was cleared and is dropped.
//
// The slot: one task at a time for the current batch, so that while it waits
// for the chat service the loop does not pile up more behind it. A task from
// before the latest clear does not hold back the new song's first follow-up;
// the total stays within kMaxFollowUpTasks all the same.
class FollowUpTasks {
public:
    // Follow-up tasks waiting for the chat service at once, at most: one for
    // the current batch, the rest from before song switches.
    static constexpr int kMaxFollowUpTasks = 4;

    // Starts a follow-up task for the lists as they are now, unless the slot
    // is taken. Called on the loop thread.
    static void start(const std::shared_ptr<PromptLoopState>& state);
    // Waits (in real time) until no follow-up task is running; true when none is.
    bool wait_until_idle(double timeout_seconds) const;

private:
    // Takes the slot for a task of the lists as of `clears`; false when it is taken.
    bool enter(unsigned long long clears);
    void leave(unsigned long long clears);
    // The task's work, on its own thread.
    static void follow_up(PromptLoopState& state, unsigned long long asked_at_clear);

    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    int running_ = 0;
    // Running tasks by the clear count they started under. Only those of the
    // latest clear hold the one slot; the others' batches will be dropped.
    std::map<unsigned long long, int> by_clear_;
};
