#pragma once

#include <string>
#include <vector>

// The headless self-check of a build: are the run-time components this
// program loads really there, and does the backend answer?
class SmokeCheck {
public:
    // One "{component}: {error}" item per component that cannot be loaded.
    // Needs a QCoreApplication (and no window).
    static std::vector<std::string> probe_components();
    // The backend probe: empty when the backend answered below 400.
    static std::string probe_backend();
    // Runs both, writes smoke.ok or smoke.fail into `program_folder`, prints
    // "[smoke] wrote: {path}" and returns the exit status.
    static int run(const std::string& program_folder);
};
