#pragma once

#include <functional>
#include <string>

// The process-wide handler for uncaught failures: an exception that leaves an
// event handler (caught by LumettoApplication::notify, or by a slot wrapped
// with `guarded`), std::terminate and fatal signals. Each is logged to the run
// log as "[FATAL] {trace}", shown in the crash dialog when a Qt application
// exists, and printed to standard error.
class CrashReporter {
public:
    // Installs the terminate handler and the fatal-signal handlers. The
    // signal handlers run on an alternate stack of the calling thread, and
    // of every thread started through ThreadEntry, so a stack overflow there
    // is still reported; the report names the thread.
    static void install();

    // Formats the exception being handled: its kind and its message.
    static std::string describe_current_exception();
    // The whole report of the exception being handled: its kind and message,
    // then the call trace of the place where it was raised when that was
    // recorded, else of the caller.
    static std::string current_exception_report();
    // The caller's call trace, with function names where they are known.
    static std::string call_trace(int skip_frames = 1);

    // Logs, shows the dialog (when possible) and prints the failure.
    static void report(const std::string& kind, const std::string& message, const std::string& trace);
    // Reports the exception being handled, with the trace of the place where
    // it was raised when that was recorded, else of the place that caught it.
    static void report_current_exception();

    // Runs `action`; a failure it throws is reported and goes no further.
    // Returns false when that happened.
    static bool run_guarded(const std::function<void()>& action);

    // A slot for `connect` that runs `(object->*slot)()` through run_guarded,
    // so that a failure thrown in the slot never unwinds through Qt's own
    // code (built without exception support) on its way to the event loop.
    template <typename Object>
    static auto guarded(Object* object, void (Object::*slot)())
    {
        return [object, slot] { run_guarded([object, slot] { (object->*slot)(); }); };
    }
};
