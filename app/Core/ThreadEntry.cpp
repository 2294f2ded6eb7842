#include "Core/ThreadEntry.h"

#include <algorithm>
#include <cstring>
#include <memory>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace {

constexpr size_t kNameCapacity = 48;

// The name the thread was given. Plain bytes, so that the signal handler can
// read them; initial-exec, so that reading them never allocates.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((tls_model("initial-exec")))
#endif
thread_local char thread_name[kNameCapacity] = {};

void set_name(const std::string& name)
{
    const size_t length = std::min(name.size(), kNameCapacity - 1);
    std::memcpy(thread_name, name.data(), length);
    thread_name[length] = '\0';
}

// What debuggers and /proc show for the thread; the kernel keeps 15 bytes.
// Never for the thread that runs main: its name is the process's.
void set_system_name(const std::string& name)
{
#if defined(__linux__)
    char short_name[16] = {};
    std::memcpy(short_name, name.data(), std::min(name.size(), sizeof short_name - 1));
    pthread_setname_np(pthread_self(), short_name);
#else
    (void)name;
#endif
}

#if !defined(_WIN32)
size_t page_size()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Room for the handler, which writes the report and a call trace; whole pages.
size_t alternate_stack_size()
{
    size_t size = 64 * 1024;
#if defined(_SC_SIGSTKSZ)
    const long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted > 0)
        size = std::max(size, static_cast<size_t>(wanted) * 4);
#endif
    const size_t page = page_size();
    return (size + page - 1) / page * page;
}
#endif

// An event-loop thread that is inside a Scope from its first signal to its
// last: `started` comes on the new thread before run(), and slots that
// others connect to it (an object's work, moved to this thread) run there and
// then, so the Scope is set up by the first slot connected, this one.
class EventLoopThread : public QThread {
public:
    explicit EventLoopThread(std::string name) : name_(std::move(name))
    {
        connect(this, &QThread::started, this, [this] { scope_ = std::make_unique<ThreadEntry::Scope>(name_); },
                Qt::DirectConnection);
        connect(this, &QThread::finished, this, [this] { scope_.reset(); }, Qt::DirectConnection);
    }

private:
    const std::string name_;
    std::unique_ptr<ThreadEntry::Scope> scope_; // the thread's own, from `started` to `finished`
};

} // namespace

ThreadEntry::Scope::Scope(const std::string& name)
{
    set_name(name);
    set_system_name(name);
#if !defined(_WIN32)
    // One guard page below the stack, so that a handler running out of it
    // faults instead of writing over whatever lies there.
    const size_t guard = page_size();
    stack_size_ = alternate_stack_size();
    void* mapped = ::mmap(nullptr, stack_size_ + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    ::mprotect(mapped, guard, PROT_NONE);
    stack_ = mapped;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapped) + guard;
    stack.ss_size = stack_size_;
    stack_t previous{};
    if (::sigaltstack(&stack, &previous) != 0) {
        ::munmap(stack_, stack_size_ + guard);
        stack_ = nullptr;
        return;
    }
    previous_stack_ = previous.ss_sp;
    previous_size_ = previous.ss_size;
    previous_flags_ = previous.ss_flags & SS_DISABLE;
    installed_ = true;
#endif
}

ThreadEntry::Scope::~Scope()
{
#if !defined(_WIN32)
    if (installed_) {
        // The stack the thread had before comes back; whoever set it up
        // (a sanitizer's runtime, say) takes it down.
        stack_t previous{};
        previous.ss_sp = previous_stack_;
        previous.ss_size = previous_size_;
        previous.ss_flags = previous_flags_;
        ::sigaltstack(&previous, nullptr);
    }
    if (stack_)
        ::munmap(stack_, stack_size_ + page_size());
#endif
    thread_name[0] = '\0';
}

QThread* ThreadEntry::event_loop(std::string name) { return new EventLoopThread(std::move(name)); }

void ThreadEntry::name_this_thread(const std::string& name)
{
    if (thread_name[0] == '\0')
        set_name(name);
}

void ThreadEntry::copy_current_name(char* out, size_t capacity) noexcept
{
    if (capacity == 0)
        return;
    const char* name = thread_name;
#if defined(__linux__)
    char system_name[17] = {};
    if (name[0] == '\0' && ::prctl(PR_GET_NAME, system_name, 0, 0, 0) == 0)
        name = system_name;
#endif
    size_t length = 0;
    while (name[length] && length + 1 < capacity)
        ++length;
    std::memcpy(out, name, length);
    out[length] = '\0';
}
