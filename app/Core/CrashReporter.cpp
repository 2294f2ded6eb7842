#include "Core/CrashReporter.h"

#include "Core/Dialogs.h"
#include "Core/Log.h"
#include "Core/RunLog.h"

#include <QApplication>
#include <QThread>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

const char* const kCrashTitle = "Lumetto crashed";
const char* const kCrashText = "An error occurred.\nA log was saved beside the app as lumetto_run.log";

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

bool can_show_dialog()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

// Async-signal-safe: writes the line and a trace straight to the run log.
void on_fatal_signal(int signal_number)
{
    static char path[4096];
    const std::string current = RunLog::path();
    std::strncpy(path, current.c_str(), sizeof(path) - 1);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    const char* name = strsignal(signal_number);
    const char prefix[] = "[FATAL] fatal signal: ";
    for (int target : {fd, STDERR_FILENO}) {
        if (target < 0)
            continue;
        (void)!::write(target, prefix, sizeof(prefix) - 1);
        (void)!::write(target, name, std::strlen(name));
        (void)!::write(target, "\n", 1);
        void* frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, target);
    }
    if (fd >= 0)
        ::close(fd);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

[[noreturn]] void on_terminate()
{
    std::string kind = "std::terminate";
    std::string message = "terminate called without an active exception";
    if (std::current_exception()) {
        const std::string described = CrashReporter::describe_current_exception();
        kind.clear();
        message = described;
    }
    const std::string text = (kind.empty() ? "" : kind + ": ") + message;
    RunLog::write("[FATAL] " + text + "\n" + CrashReporter::call_trace(2));
    Log::raw_stderr(text);
    std::abort();
}

} // namespace

void CrashReporter::install()
{
    std::set_terminate(on_terminate);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal_number, on_fatal_signal);
}

std::string CrashReporter::call_trace(int skip_frames)
{
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), std::free);
    std::string trace = "Call trace (most recent call first):";
    if (!symbols)
        return trace + "\n  (not available)";
    for (int i = skip_frames; i < count; ++i)
        trace += "\n  " + std::string(symbols.get()[i]);
    return trace;
}

std::string CrashReporter::describe_current_exception()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string kind = type ? demangle(type->name()) : "unknown exception";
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

void CrashReporter::report_current_exception()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string kind = type ? demangle(type->name()) : "unknown exception";
    std::string message;
    try {
        throw;
    } catch (const std::exception& failure) {
        message = failure.what();
    } catch (...) {
        message = "(no message)";
    }
    report(kind, message, call_trace(2));
}
