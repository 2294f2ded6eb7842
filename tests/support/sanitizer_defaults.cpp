// Default sanitizer settings compiled into every test program, so they hold
// also where ctest's environment does not reach (test discovery at build
// time). The suppressions name third-party libraries only, never our code.

extern "C" {

const char* __asan_default_options()
{
    return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0";
}

const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n"
           "leak:libQt5Core\n"
           "leak:libQt5Gui\n"
           "leak:libQt5Widgets\n"
           "leak:libQt5Multimedia\n"
           "leak:libqoffscreen\n"
           "leak:libgst\n"
           "leak:libglib\n"
           "leak:libgobject\n"
           "leak:libdbus\n";
}

const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// A test program that drives Qt Multimedia defines this flag (its presence
// is what counts: this runs before the runtime is up, so it is not read).
// Each QMediaPlaylist starts Qt's network bearer thread (and through its
// plugins a D-Bus thread), and the media player GStreamer's and PulseAudio's
// threads; they hand data to the GUI thread under Qt's own futex locks, which
// ThreadSanitizer cannot see, inside Qt functions that have no name in the
// report (nothing for a suppression to hold on to). Such a program checks
// only the code built for ThreadSanitizer: ours, and none of those libraries.
extern const char lumetto_tsan_ignores_uninstrumented_libraries __attribute__((weak));

const char* __tsan_default_options()
{
    if (&lumetto_tsan_ignores_uninstrumented_libraries != nullptr)
        return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1";
    return "halt_on_error=1:second_deadlock_stack=1";
}

// No line for the whole of Qt Core: a "race:" line matches any frame of
// either stack, and every slot, queued call and timer of ours runs below a Qt
// Core frame, so such a line would hide every race in code run by an event
// loop. Qt Core hands work between threads under its own futex mutex, which
// ThreadSanitizer cannot see (Qt is not built for it); the lines below name
// the Qt functions where that shows. A stack holds only the one Qt frame that
// called into instrumented code, and none of these calls our code directly
// but for the last, so they hide nothing of ours:
//  - QWaitCondition::~QWaitCondition: a finished QThread's last wake-up of
//    its condition looks unordered with the condition's destruction;
//  - QCoreApplicationPrivate::sendPostedEvents: a posted event, made on one
//    thread and deleted on the receiving one after delivery;
//  - QMetaObject::invokeMethodImpl: a queued call's functor, run on the
//    receiving thread and released by the posting one when it held the last
//    reference (it does call our functor, but only for a direct call).
const char* __tsan_default_suppressions()
{
    return "race:QWaitCondition::~QWaitCondition\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "race:QMetaObject::invokeMethodImpl\n"
           "race:libQt5Gui\n"
           "race:libQt5Widgets\n"
           "race:libQt5Network\n"
           "race:libglib\n"
           "race:libgst\n"
           // GStreamer takes its own pipeline locks in either order between
           // its streaming threads and the thread that changes the pipeline.
           "deadlock:libgst\n"
           // The stand-ins' HTTP server library is built without TSan; its
           // thread pool's hand-offs are invisible to it.
           "race:libcpp-httplib\n";
}

} // extern "C"
