#pragma once

#include <functional>

// Detached threads counted process-wide, so that a caller can wait until all
// of them have ended (the picture fetches and decodings, say, which nothing
// else waits for). The count is never destroyed: a thread may still count
// itself out while the process winds down.
class CountedThreads {
public:
    // Runs `work` on a detached thread named `name`, counted while it runs.
    // False when no thread could be had; `work` then does not run.
    static bool start(const char* name, std::function<void()> work);
    // Waits until no counted thread runs; true when none does.
    static bool wait_until_idle(int timeout_ms);
    // Counted threads running now.
    static int running();
};
