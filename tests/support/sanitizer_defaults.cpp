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

const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}

const char* __tsan_default_suppressions()
{
    return "race:libQt5Core\n"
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
