#pragma once

#include "Authcation/LocalPlaylistFile.h"

#include <mutex>

// What the local player looks like from outside the GUI thread: the current
// playlist position, the entry there, and the player's position and duration.
// The player control refreshes it on the GUI thread; the local now-playing
// source reads it from the loop, snapshot and GUI threads. It is shared, so a
// source may go on reading after the control that fed it has gone.
class LocalPlayerSnapshot {
public:
    struct State {
        int current_index = -1;  // -1: no current position
        PlaylistEntry entry;     // empty when there is no entry at the position
        long long position_ms = 0;
        long long duration_ms = 0;
    };

    State get() const;
    void set(State state);

    void set_current(int index, PlaylistEntry entry);
    void set_position(long long position_ms);
    void set_duration(long long duration_ms);

private:
    mutable std::mutex mutex_;
    State state_;
};
