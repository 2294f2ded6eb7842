#pragma once

#include <QThread>

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

// Every thread the application starts runs its body through here. While the
// body runs, the thread has an alternate signal stack of its own, so that the
// fatal-signal handler still runs and reports a crash on it (a stack
// overflow included), and a name, which the report gives.
class ThreadEntry {
public:
    // Set up on the new thread around its body; taken down at its end.
    class Scope {
    public:
        explicit Scope(const std::string& name);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        void* stack_ = nullptr;
        size_t stack_size_ = 0;
        // The alternate stack the thread had before (a sanitizer's, say).
        void* previous_stack_ = nullptr;
        size_t previous_size_ = 0;
        int previous_flags_ = 0;
        bool installed_ = false;
    };

    // A std::thread that runs `body(args...)` inside a Scope.
    template <typename Body, typename... Args>
    static std::thread start(std::string name, Body&& body, Args&&... args)
    {
        return std::thread(
            [name = std::move(name)](auto&& run, auto&&... values) {
                const Scope scope(name);
                std::invoke(std::move(run), std::move(values)...);
            },
            std::forward<Body>(body), std::forward<Args>(args)...);
    }

    // A QThread, not yet started, whose run() calls `body` inside a Scope.
    template <typename Body>
    static QThread* create(std::string name, Body&& body)
    {
        return QThread::create([name = std::move(name), body = std::forward<Body>(body)]() mutable {
            const Scope scope(name);
            body();
        });
    }

    // A QThread, not yet started, that runs its own event loop inside a
    // Scope, for objects moved to it.
    static QThread* event_loop(std::string name);

    // Runs `body` on a thread of its own and waits for it: answers its
    // result, or throws what it threw.
    template <typename Body>
    static auto run_and_wait(std::string name, Body body) -> decltype(body())
    {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        start(std::move(name), std::move(task)).join();
        return result.get();
    }

    // Gives the calling thread a name for the crash report, when it has
    // none from a Scope (the thread that runs main, say).
    static void name_this_thread(const std::string& name);

    // Copies the calling thread's name, cut to fit and NUL-terminated, into
    // `out`: the one it was given, else the system's. Safe in a signal handler.
    static void copy_current_name(char* out, size_t capacity) noexcept;
};
