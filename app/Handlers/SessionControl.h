#pragma once

// The part of a generation session that its loop may call: stopping the whole
// session (both of its threads) from the loop's own thread.
class SessionControl {
public:
    virtual ~SessionControl() = default;

    virtual void stop_all_threads() = 0;
};
