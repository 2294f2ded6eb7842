#include "Core/CrashReporter.h"

#include "Core/Dialogs.h"
#include "Core/Log.h"
#include "Core/RunLog.h"
#include "Core/StackTrace.h"
#include "Core/ThreadEntry.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define LUMETTO_HAVE_CXXABI 1
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const char* const kCrashTitle = "Lumetto crashed";
const char* const kCrashText = "An error occurred.\nA log was saved beside the app as lumetto_run.log";
const char* const kCaughtTraceTitle = "Call trace (most recent call first):";
const char* const kRaisedTraceTitle = "Call trace where the failure was raised (most recent call first):";

std::string demangle(const char* name)
{
#if defined(LUMETTO_HAVE_CXXABI)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         std::free);
    if (status == 0 && readable)
        return readable.get();
#endif
    return name;
}

// The kind of the exception being handled, readable.
std::string current_exception_kind()
{
#if defined(LUMETTO_HAVE_CXXABI)
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown exception";
#else
    try {
        throw;
    } catch (const std::exception& failure) {
        return typeid(failure).name();
    } catch (...) {
        return "unknown exception";
    }
#endif
}

bool can_show_dialog()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

// --- fatal signals ------------------------------------------------------------
//
// The handler runs in whatever state the crash left the process: inside malloc,
// or while another thread holds the run log. It takes no lock and allocates
// nothing: the run-log path was prepared by RunLog, the texts are constants,
// and the only calls are open, write, backtrace_symbols_fd, close and raise.

struct FatalSignal {
    int number;
    const char* name;
};

const FatalSignal kFatalSignals[] = {
    {SIGSEGV, "Segmentation fault"},
    {SIGFPE, "Floating point exception"},
    {SIGILL, "Illegal instruction"},
#if !defined(_WIN32)
    {SIGBUS, "Bus error"},
#endif
};

const char* fatal_signal_name(int number)
{
    for (const FatalSignal& known : kFatalSignals)
        if (known.number == number)
            return known.name;
    return "Unknown signal";
}

// "[FATAL] fatal signal: {name} on thread {thread}\n" into `line`, cut to
// fit; returns its length.
size_t fatal_signal_line(int number, char* line, size_t capacity)
{
    char thread[64];
    ThreadEntry::copy_current_name(thread, sizeof thread);
    size_t length = 0;
    for (const char* part : {"[FATAL] fatal signal: ", fatal_signal_name(number), " on thread ",
                             thread[0] ? static_cast<const char*>(thread) : "(unnamed)", "\n"})
        for (const char* c = part; *c && length + 1 < capacity; ++c)
            line[length++] = *c;
    return length;
}

#if !defined(_WIN32)

constexpr int kSignalTraceFrames = 64;
// Big enough for the handler, also when the crash was a stack overflow.
constexpr size_t kAlternateStackSize = 128 * 1024;

void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void on_fatal_signal(int number)
{
    char line[192];
    const size_t length = fatal_signal_line(number, line, sizeof line);
    void* frames[kSignalTraceFrames];
    const int count = backtrace(frames, kSignalTraceFrames);

    const int log = ::open(RunLog::path_for_signal_handler(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (const int target : {log, static_cast<int>(STDERR_FILENO)}) {
        if (target < 0)
            continue;
        write_all(target, line, length);
        backtrace_symbols_fd(frames, count, target);
    }
    if (log >= 0)
        ::close(log);
    // The handler was reset to the default on entry, and the signal is not
    // blocked: this ends the process the way the crash would have.
    ::raise(number);
}

void install_fatal_signal_handlers()
{
    StackTrace::prepare();

    static char alternate_stack[kAlternateStackSize];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (const FatalSignal& known : kFatalSignals)
        ::sigaction(known.number, &action, nullptr);
}

#else

void on_fatal_signal(int number)
{
    char line[192];
    const size_t length = fatal_signal_line(number, line, sizeof line);
    const int log = ::_open(RunLog::path_for_signal_handler(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
    for (const int target : {log, 2}) {
        if (target >= 0)
            ::_write(target, line, static_cast<unsigned>(length));
    }
    if (log >= 0)
        ::_close(log);
    std::signal(number, SIG_DFL);
    std::raise(number);
}

void install_fatal_signal_handlers()
{
    for (const FatalSignal& known : kFatalSignals)
        std::signal(known.number, on_fatal_signal);
}

#endif

[[noreturn]] void on_terminate()
{
    std::string kind = "std::terminate";
    std::string message = "terminate called without an active exception";
    std::string trace;
    if (std::current_exception()) {
        kind.clear();
        message = CrashReporter::describe_current_exception();
        const StackTrace::Frames raised = StackTrace::raised_for_current_exception();
        if (!raised.empty())
            trace = std::string(kRaisedTraceTitle) + "\n" + StackTrace::describe(raised);
    }
    if (trace.empty())
        trace = CrashReporter::call_trace(2);
    char thread[64];
    ThreadEntry::copy_current_name(thread, sizeof thread);
    const std::string text = (kind.empty() ? "" : kind + ": ") + message;
    RunLog::write("[FATAL] " + text + "\nOn thread " + (thread[0] ? thread : "(unnamed)") + "\n" + trace);
    Log::raw_stderr(text);
    std::abort();
}

} // namespace

void CrashReporter::install()
{
    static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads the path lock-free");
    std::set_terminate(on_terminate);
    ThreadEntry::name_this_thread("main");
    install_fatal_signal_handlers();
}

std::string CrashReporter::call_trace(int skip_frames)
{
    return std::string(kCaughtTraceTitle) + "\n" + StackTrace::describe(StackTrace::capture(skip_frames));
}

std::string CrashReporter::describe_current_exception()
{
    const std::string kind = current_exception_kind();
    try {
        throw;
    } catch (const std::exception& failure) {
        return kind + ": " + failure.what();
    } catch (...) {
        return kind;
    }
}

void CrashReporter::report(const std::string& kind, const std::string& message, const std::string& trace)
{
    const std::string text = kind + ": " + message + "\n" + trace;
    RunLog::write("[FATAL] " + text);
    if (can_show_dialog()) {
        MessageBoxRequest box;
        box.icon = QMessageBox::Critical;
        box.title = kCrashTitle;
        box.text = kCrashText;
        box.detailed_text = QString::fromStdString(text);
        Dialogs::message_box(box);
    }
    Log::raw_stderr(text);
}

namespace {

struct CurrentException {
    std::string kind;
    std::string message;
    std::string trace;
};

// Inside a catch block; `skip_frames` counts the callers to leave out of a caught trace.
CurrentException current_exception(int skip_frames)
{
    CurrentException current;
    current.kind = current_exception_kind();
    try {
        throw;
    } catch (const std::exception& failure) {
        current.message = failure.what();
    } catch (...) {
        current.message = "(no message)";
    }
    const StackTrace::Frames raised = StackTrace::raised_for_current_exception();
    current.trace = raised.empty() ? CrashReporter::call_trace(skip_frames + 1)
                                   : std::string(kRaisedTraceTitle) + "\n" + StackTrace::describe(raised);
    return current;
}

} // namespace

std::string CrashReporter::current_exception_report()
{
    const CurrentException current = current_exception(2);
    return current.kind + ": " + current.message + "\n" + current.trace;
}

void CrashReporter::report_current_exception()
{
    const CurrentException current = current_exception(2);
    report(current.kind, current.message, current.trace);
}

bool CrashReporter::run_guarded(const std::function<void()>& action)
{
    try {
        action();
        return true;
    } catch (...) {
        report_current_exception();
        return false;
    }
}
