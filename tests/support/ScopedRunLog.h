#pragma once

#include "support/TempDir.h"

#include <string>

// Sends the run log to a file in a fresh folder for its lifetime.
class ScopedRunLog {
public:
    ScopedRunLog();
    ~ScopedRunLog();
    ScopedRunLog(const ScopedRunLog&) = delete;
    ScopedRunLog& operator=(const ScopedRunLog&) = delete;

    std::string text() const;

private:
    TempDir dir_;
    std::string previous_;
};
