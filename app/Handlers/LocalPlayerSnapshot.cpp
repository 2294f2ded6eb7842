#include "Handlers/LocalPlayerSnapshot.h"

#include <utility>

LocalPlayerSnapshot::State LocalPlayerSnapshot::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void LocalPlayerSnapshot::set(State state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(state);
}

void LocalPlayerSnapshot::set_current(int index, PlaylistEntry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.current_index = index;
    state_.entry = std::move(entry);
}

void LocalPlayerSnapshot::set_position(long long position_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.position_ms = position_ms;
}

void LocalPlayerSnapshot::set_duration(long long duration_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.duration_ms = duration_ms;
}
