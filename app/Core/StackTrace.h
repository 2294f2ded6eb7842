#pragma once

#include <string>
#include <vector>

// Call traces for crash reports. A trace is taken as bare return addresses,
// which is cheap, and turned into text only when a report is written: one line
// per frame with the function's name and, where the build has line tables, the
// source file and line.
//
// Where the platform allows it, the trace of the place where an exception was
// raised is kept with the exception, so that a report about a failure caught
// far up (in the application's event dispatch, say) shows where it came from.
class StackTrace {
public:
    using Frames = std::vector<void*>;

    // The caller's stack, innermost frame first, without the `skip` innermost
    // frames of the caller. Empty where the platform offers no unwinder.
    static Frames capture(int skip = 0);

    // One line per frame, each starting with two blanks: "  #n name at file:line",
    // or "  #n name in module" when the line is unknown.
    static std::string describe(const Frames& frames);

    // The stack at the throw of the exception being handled (call it inside a
    // catch block), innermost frame first; empty when it was not recorded.
    static Frames raised_for_current_exception();

    // Loads what the unwinder loads on first use, so that taking a trace later,
    // from a signal handler, allocates nothing.
    static void prepare();
};
