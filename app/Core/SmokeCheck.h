#pragma once

#include <functional>
#include <string>
#include <utility>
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
    // A component of the caller's and its probe: empty when it is usable,
    // else the error.
    using Probe = std::pair<std::string, std::function<std::string()>>;
    // Runs both, with `more_probes` after the components, writes smoke.ok or
    // smoke.fail into `program_folder`, prints "[smoke] wrote: {path}" and
    // returns the exit status.
    static int run(const std::string& program_folder, const std::vector<Probe>& more_probes = {});
};
