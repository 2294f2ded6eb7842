#pragma once

// The part of a generation session that its loop may call: stopping the whole
// session (both of its threads). The loop calls it from its own thread, so it
// must only ask the threads to stop and never wait for them.
class SessionControl {
public:
    virtual ~SessionControl() = default;

    virtual void stop_all_threads() = 0;
};
