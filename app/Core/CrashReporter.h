#pragma once

#include <string>

// The process-wide handler for uncaught failures: an exception that leaves an
// event handler (caught by LumettoApplication::notify), std::terminate and
// fatal signals. Each is logged to the run log as "[FATAL] {trace}", shown in
// the crash dialog when a Qt application exists, and printed to standard error.
class CrashReporter {
public:
    // Installs the terminate handler and the fatal-signal handlers.
    static void install();

    // Formats the exception being handled: its kind, its message and the call
    // trace of the place that caught it.
    static std::string describe_current_exception();
    static std::string call_trace(int skip_frames = 1);

    // Logs, shows the dialog (when possible) and prints the failure.
    static void report(const std::string& kind, const std::string& message, const std::string& trace);
    static void report_current_exception();
};
