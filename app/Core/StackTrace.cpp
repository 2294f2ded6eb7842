#include "Core/StackTrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define LUMETTO_HAVE_CXXABI 1
#endif

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define LUMETTO_HAVE_EXECINFO 1
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#if defined(LUMETTO_HAVE_LIBDW)
#include <elfutils/libdwfl.h>
#include <unistd.h>
#endif

// Exceptions are recorded at their throw where the C++ runtime's throw entry
// can be interposed: glibc systems with libstdc++ linked as a shared library.
#if defined(__linux__) && defined(__GLIBCXX__) && defined(LUMETTO_HAVE_EXECINFO)
#define LUMETTO_RECORD_THROWS 1
#include <dlfcn.h>
#endif

#if defined(_MSC_VER)
#define LUMETTO_NOINLINE __declspec(noinline)
#else
#define LUMETTO_NOINLINE __attribute__((noinline))
#endif

namespace {

constexpr int kMaxFrames = 64;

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

std::string hex(std::uintptr_t value)
{
    char text[2 + 2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string frame_prefix(size_t index) { return "  #" + std::to_string(index) + " "; }

#if defined(LUMETTO_HAVE_LIBDW)

// Names and lines from the program's own symbol tables and line tables.
std::string describe_with_libdw(const StackTrace::Frames& frames)
{
    static char* debuginfo_path = nullptr;
    Dwfl_Callbacks callbacks{};
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    std::unique_ptr<Dwfl, decltype(&dwfl_end)> session(dwfl_begin(&callbacks), dwfl_end);
    if (!session || dwfl_linux_proc_report(session.get(), ::getpid()) != 0 ||
        dwfl_report_end(session.get(), nullptr, nullptr) != 0)
        return {};

    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
        // A return address points behind its call; the call is one byte earlier.
        const auto address = static_cast<Dwarf_Addr>(reinterpret_cast<std::uintptr_t>(frames[i]) - 1);
        std::string line = frame_prefix(i);
        Dwfl_Module* module = dwfl_addrmodule(session.get(), address);
        const char* symbol = module ? dwfl_module_addrname(module, address) : nullptr;
        line += symbol ? demangle(symbol) : hex(address + 1);
        Dwfl_Line* source = module ? dwfl_module_getsrc(module, address) : nullptr;
        int line_number = 0;
        const char* file = source ? dwfl_lineinfo(source, nullptr, &line_number, nullptr, nullptr, nullptr) : nullptr;
        if (file) {
            line += " at " + std::string(file) + ":" + std::to_string(line_number);
        } else if (module) {
            Dwarf_Addr start = 0;
            const char* module_name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (module_name)
                line += " in " + base_name(module_name);
            if (!symbol)
                line += "+" + hex(address + 1 - start);
        }
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

#endif

#if defined(LUMETTO_HAVE_EXECINFO)

// "module(mangled+0x1f) [0x...]" with the name demangled.
std::string describe_with_execinfo(const StackTrace::Frames& frames)
{
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        backtrace_symbols(frames.data(), static_cast<int>(frames.size())), std::free);
    if (!symbols)
        return {};
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string entry = symbols.get()[i];
        const auto open = entry.find('(');
        const auto plus = entry.find('+', open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
            entry = entry.substr(0, open + 1) + demangle(entry.substr(open + 1, plus - open - 1).c_str()) +
                    entry.substr(plus);
        text += (text.empty() ? "" : "\n") + frame_prefix(i) + entry;
    }
    return text;
}

#endif

std::string describe_addresses(const StackTrace::Frames& frames)
{
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i)
        text += (text.empty() ? "" : "\n") + frame_prefix(i) + hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    return text;
}

#if defined(LUMETTO_RECORD_THROWS)

// The last few throws of each thread; a failure thrown while another unwinds
// must not push out the one being reported.
struct Thrown {
    void* object;
    int count;
    void* frames[kMaxFrames];
};
constexpr unsigned kRemembered = 4;
thread_local Thrown recent_throws[kRemembered];
thread_local unsigned next_throw = 0;

void* current_exception_object()
{
    const std::exception_ptr current = std::current_exception();
    void* object = nullptr;
    // libstdc++'s exception_ptr is the address of the thrown object.
    static_assert(sizeof current == sizeof object, "exception_ptr is one pointer");
    std::memcpy(&object, &current, sizeof object);
    return object;
}

#endif

} // namespace

#if defined(LUMETTO_RECORD_THROWS)

// Every throw passes through here: the stack is noted with the thrown object,
// then the runtime's own entry does the throw.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw runtime_throw = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    Thrown& slot = recent_throws[next_throw++ % kRemembered];
    slot.object = object;
    slot.count = backtrace(slot.frames, kMaxFrames);
    if (!runtime_throw)
        std::abort();
    runtime_throw(object, type, destructor);
    __builtin_unreachable();
}
} // namespace __cxxabiv1

#endif

LUMETTO_NOINLINE StackTrace::Frames StackTrace::capture(int skip)
{
    void* frames[kMaxFrames];
    int count = 0;
#if defined(LUMETTO_HAVE_EXECINFO)
    count = backtrace(frames, kMaxFrames);
#elif defined(_WIN32)
    count = CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
#endif
    const int first = 1 + (skip > 0 ? skip : 0); // this function's own frame goes too
    if (count <= first)
        return {};
    return Frames(frames + first, frames + count);
}

std::string StackTrace::describe(const Frames& frames)
{
    if (frames.empty())
        return "  (not available)";
    std::string text;
#if defined(LUMETTO_HAVE_LIBDW)
    text = describe_with_libdw(frames);
#endif
#if defined(LUMETTO_HAVE_EXECINFO)
    if (text.empty())
        text = describe_with_execinfo(frames);
#endif
    return text.empty() ? describe_addresses(frames) : text;
}

StackTrace::Frames StackTrace::raised_for_current_exception()
{
#if defined(LUMETTO_RECORD_THROWS)
    void* object = current_exception_object();
    if (!object)
        return {};
    for (unsigned age = 1; age <= kRemembered; ++age) {
        const Thrown& slot = recent_throws[(next_throw - age) % kRemembered];
        // The first frame is the throw entry above.
        if (slot.object == object && slot.count > 1)
            return Frames(slot.frames + 1, slot.frames + slot.count);
    }
#endif
    return {};
}

void StackTrace::prepare()
{
#if defined(LUMETTO_HAVE_EXECINFO)
    void* frames[2];
    backtrace(frames, 2);
#endif
}
