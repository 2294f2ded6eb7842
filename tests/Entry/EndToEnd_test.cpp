// The whole product as a new user meets it: the local stack runner starts the
// stand-ins, the Firebase Auth emulator and the real program on a real X
// server of the test's own (Xvfb). The test drives the windows with real
// input events (xdotool): it signs in with the demo account, opens the local
// playlist, plays the demo song and presses Start, then watches the screen,
// the program's output and the stand-ins' traffic for pictures and prompts.
// Closing the window must end every process of the stack and free its ports.
//
// Everything the run needs is its own: a free display number, free ports, a
// temporary home, state folder and working folder, so it can run beside any
// other test.
#include "A1111StandIn.h"
#include "ChildProcess.h"
#include "OpenAIImagesStandIn.h"
#include "Core/HttpClient.h"
#include "StackPorts.h"
#include "support/ProcessWatch.h"
#include "support/TempDir.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Last: Xlib's macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Generous bounds, each polled for its condition: the emulator's start alone
// takes 5-40 s on a busy machine.
constexpr int kLoginWindowTimeoutMs = 180000;
constexpr int kWindowTimeoutMs = 30000;
constexpr int kPicturesTimeoutMs = 90000;
constexpr int kExitTimeoutMs = 60000;

const char* const kPassword = "e2e-demo-password";
// A painted picture has thousands of colours; the empty image area shows
// one background and the antialiased words "No Image".
constexpr size_t kPictureColours = 500;
// The prompt view's text: about a thousand pixels of ink for its one line
// before Start, several thousand once it lists prompts.
constexpr size_t kPromptViewInk = 3000;

using Clock = std::chrono::steady_clock;

bool names_the_demo_song(const std::string& text)
{
    return text.find("Neon Tide") != std::string::npos && text.find("The Lumetto Demo Band") != std::string::npos;
}

// Processes whose command line or working folder names `path`.
std::vector<int> processes_using(const std::string& path)
{
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == ::getpid() || !process_alive(pid))
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        std::string cmdline = read_file(base + "/cmdline");
        std::error_code ignored;
        const std::string cwd = fs::read_symlink(base + "/cwd", ignored).string();
        if (cmdline.find(path) != std::string::npos || cwd.rfind(path, 0) == 0)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// A program run to its end; its output, or nullopt when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& args, const std::string& scratch,
                                    const std::vector<std::string>& environment)
{
    ChildProcess tool;
    ChildProcess::Options options;
    options.args = args;
    options.environment = environment;
    options.log_path = scratch;
    options.null_stdin = true;
    std::string error;
    if (!tool.start(options, &error) || !tool.wait(15000) || tool.exit_status().value_or(1) != 0)
        return std::nullopt;
    return read_file(scratch);
}

// ---- the X server ----------------------------------------------------------

// A window listed by XQueryTree may be gone (a box that closed) before its
// attributes are asked for; Xlib's own handler would end the test program
// then. The calls that fail return 0, which the callers take as "no such
// window".
int ignore_vanished_windows(Display*, XErrorEvent* event)
{
    if (event->error_code != BadWindow && event->error_code != BadMatch && event->error_code != BadDrawable)
        std::cerr << "X error " << static_cast<int>(event->error_code) << " (request " << static_cast<int>(event->request_code) << ")\n";
    return 0;
}

struct WindowInfo {
    Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Xvfb on the first free display number from a start that depends on the
// process, so that tests starting at once rarely try the same one; a number
// taken meanwhile makes Xvfb give up, and the next one is tried.
class VirtualScreen {
public:
    ~VirtualScreen()
    {
        if (display_)
            XCloseDisplay(display_);
        if (server_)
            server_->stop(3000);
    }

    bool start(const std::string& scratch, std::string* error)
    {
        const int first = 100 + static_cast<int>(::getpid() % 400);
        for (int number = first; number < first + 40; ++number) {
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
                fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
                continue;
            if (try_display(number, scratch))
                return true;
        }
        *error = "no free X display could be started; see " + scratch;
        return false;
    }

    std::string name() const { return ":" + std::to_string(number_); }

    // The mapped top-level window titled exactly `title`.
    std::optional<WindowInfo> find_window(const std::string& title) const
    {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<WindowInfo> found;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count))
            return found;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            if (window_title(children[i]) == title)
                found = WindowInfo{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
        }
        if (children)
            XFree(children);
        return found;
    }

    bool has_window(const std::string& title) const { return find_window(title).has_value(); }

    // What the screen shows within a rectangle: how many distinct colours,
    // and how many pixels differ from the commonest one (the ink of text on
    // its background).
    struct Region {
        size_t colours = 0;
        size_t ink = 0;
    };
    Region region(int x, int y, int width, int height) const
    {
        Region out;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image)
            return out;
        std::unordered_map<unsigned long, size_t> counts;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                ++counts[XGetPixel(image, column, row)];
        XDestroyImage(image);
        size_t commonest = 0;
        for (const auto& [colour, count] : counts)
            commonest = std::max(commonest, count);
        out.colours = counts.size();
        out.ink = static_cast<size_t>(width) * static_cast<size_t>(height) - commonest;
        return out;
    }

    // The process id the program recorded on its window.
    int window_pid(Window window) const
    {
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        int pid = 0;
        if (pid_atom != None &&
            XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &remaining, &data) == Success &&
            data) {
            if (items == 1 && format == 32)
                pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    // What a window manager sends when the user clicks the window's close
    // button.
    void ask_to_close(Window window) const
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    bool try_display(int number, const std::string& scratch)
    {
        auto server = std::make_unique<ChildProcess>();
        ChildProcess::Options options;
        options.args = {"Xvfb", ":" + std::to_string(number), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                        "-noreset"};
        options.environment = ChildProcess::environment_with({});
        options.log_path = scratch;
        options.null_stdin = true;
        std::string error;
        if (!server->start(options, &error))
            return false;
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string pid = std::to_string(server->pid());
        const bool ours = eventually(
            [&] { return server->ended() || read_file(lock).find(pid) != std::string::npos; }, 10000);
        if (!ours || server->ended())
            return false;
        Display* display = nullptr;
        eventually(
            [&] {
                display = XOpenDisplay((":" + std::to_string(number)).c_str());
                return display != nullptr || server->ended();
            },
            10000);
        if (!display)
            return false;
        XSetErrorHandler(ignore_vanished_windows);
        server_ = std::move(server);
        display_ = display;
        number_ = number;
        return true;
    }

    std::string window_title(Window window) const
    {
        char* name = nullptr;
        std::string title;
        if (XFetchName(display_, window, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    std::unique_ptr<ChildProcess> server_;
    Display* display_ = nullptr;
    int number_ = 0;
};

// ---- the run ---------------------------------------------------------------

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"home", "runtime", "work", "state"})
            fs::create_directories(dir_.file(folder));
        ::chmod(dir_.file("runtime").c_str(), 0700);
        std::string error;
        ASSERT_TRUE(screen_.start(dir_.file("xvfb.log"), &error)) << error;
    }

    // The runner with the application, as `./scripts/run --local` starts
    // them, on free ports and with the test's own home.
    // `own` holds settings of the user's own services.
    void start_stack(const std::vector<std::string>& own = {})
    {
        runner_ = std::make_unique<ChildProcess>();
        ChildProcess::Options options;
        options.args = {std::string(LUMETTO_BINARY_DIR) + "/devstack/lumetto_localstack", "--state-dir",
                        dir_.file("state"), "--port-base", "0", "--", std::string(LUMETTO_BINARY_DIR) + "/lumetto"};
        std::vector<std::string> settings = {
            "DISPLAY=" + screen_.name(), "QT_QPA_PLATFORM=xcb", "HOME=" + dir_.file("home"),
            "XDG_CONFIG_HOME=" + dir_.file("home/.config"), "XDG_DATA_HOME=" + dir_.file("home/.local/share"),
            "XDG_CACHE_HOME=" + dir_.file("home/.cache"), "XDG_RUNTIME_DIR=" + dir_.file("runtime"),
            std::string("LUMETTO_DEMO_PASSWORD=") + kPassword};
        add_sanitizer_settings(settings);
        settings.insert(settings.end(), own.begin(), own.end());
        // The demo's own services, whatever the environment of the test names.
        options.environment = ChildProcess::environment_with(
            settings, {"BACKEND_BASE_URL", "XAUTHORITY", "OPENAI_BASE_URL", "CHAT_GPT_KEY", "OPENAI_API_KEY", "Gpt_ID",
                       "STABLE_DIFF_BASE_URL", "STABLE_DIFF_KEY_A", "LUMETTO_STACK_PICTURES", "SPOTIFY_CLIENT_ID",
                       "SPOTIFY_CLIENT_SECRET", "SPOTIFY_ACCOUNTS_BASE_URL", "SPOTIFY_API_BASE_URL"});
        options.working_dir = dir_.file("work");
        options.log_path = output_path();
        options.null_stdin = true;
        std::ofstream(output_path(), std::ios::trunc).close(); // the terminal of this run alone
        std::string error;
        ASSERT_TRUE(runner_->start(options, &error)) << error;
    }

    // A sanitizer build runs the program and the runner with the sanitizer
    // too. Their settings are given here: the test program's own compiled-in
    // defaults do not reach other programs.
    void add_sanitizer_settings(std::vector<std::string>& environment) const
    {
#if defined(__SANITIZE_ADDRESS__)
        // The interceptor of strndup reads one byte past a string that is
        // not terminated within its length, which libxkbcommon-x11 hands it
        // while Qt connects to the X server: a fault of the interceptor.
        environment.push_back("ASAN_OPTIONS=intercept_strndup=0:detect_leaks=1");
        // Leaks are reported for our code only, as in the test programs.
        std::ofstream(dir_.file("lsan.supp"))
            << "leak:libfontconfig\nleak:libQt5\nleak:libqxcb\nleak:libxcb\nleak:libxkbcommon\nleak:libX11\n"
               "leak:libgst\nleak:libglib\nleak:libgobject\nleak:libgio\nleak:libdbus\nleak:libpulse\n"
               "leak:libasound\nleak:libEGL\nleak:libGLX\nleak:libGL\nleak:libmesa\n";
        environment.push_back("LSAN_OPTIONS=suppressions=" + dir_.file("lsan.supp") + ":print_suppressions=0");
        environment.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
#else
        (void)environment;
#endif
    }

    std::string output_path() const { return dir_.file("output.log"); }
    // What the terminal shows.
    std::string output() const { return read_file(output_path()); }
    // The program's own output, which the stack keeps in its log.
    std::string program_output() const { return read_file(dir_.file("state/lumetto.log")); }
    json stack_state() const
    {
        const json parsed = json::parse(read_file(dir_.file("state/stack.json")), nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }

    // Waits for the window `title` (or, with `or_title`, for either).
    bool wait_for_window(const std::string& title, int timeout_ms, const std::string& or_title = "")
    {
        return eventually(
            [&] {
                return screen_.has_window(title) || (!or_title.empty() && screen_.has_window(or_title)) ||
                       runner_->ended();
            },
            timeout_ms) &&
               (screen_.has_window(title) || (!or_title.empty() && screen_.has_window(or_title)));
    }

    // Gives the window the keyboard, then types `keys` (xdotool key names).
    void keys_to(const std::string& title, const std::vector<std::string>& keys)
    {
        const std::optional<WindowInfo> window = screen_.find_window(title);
        ASSERT_TRUE(window) << "no window " << title;
        xdotool({"windowfocus", "--sync", std::to_string(window->id)});
        std::vector<std::string> args = {"key", "--delay", "60"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
    }

    void type_to(const std::string& title, const std::string& text)
    {
        const std::optional<WindowInfo> window = screen_.find_window(title);
        ASSERT_TRUE(window) << "no window " << title;
        xdotool({"windowfocus", "--sync", std::to_string(window->id)});
        xdotool({"type", "--delay", "40", text});
    }

    void xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "xdotool");
        const std::optional<std::string> out =
            run_tool(args, dir_.file("xdotool.log"), ChildProcess::environment_with({"DISPLAY=" + screen_.name()}));
        EXPECT_TRUE(out) << "xdotool failed: " << read_file(dir_.file("xdotool.log"));
    }

    // A picture of the whole screen beside the test program, to see what a
    // failed step showed.
    std::string keep_screenshot(const std::string& step)
    {
        const std::string path = fs::current_path().string() + "/EndToEnd_" + step + ".png";
        run_tool({"import", "-window", "root", path}, dir_.file("import.log"),
                 ChildProcess::environment_with({"DISPLAY=" + screen_.name()}));
        return path;
    }

    // The screen and the end of the output at a failed step.
    std::string failure_context(const std::string& step)
    {
        auto tail = [](const std::string& text) {
            size_t from = text.size();
            for (int lines = 0; lines < 40 && from > 0; ++lines)
                from = text.rfind('\n', from - 1);
            return text.substr(from == std::string::npos ? 0 : from);
        };
        // The whole log too: its tail is often one repeated line.
        const std::string log = fs::current_path().string() + "/EndToEnd_" + step + ".log";
        std::ofstream(log, std::ios::trunc) << program_output();
        return "screenshot: " + keep_screenshot(step) + "\n--- the end of the terminal ---\n" + tail(output()) +
               "\n--- the end of the program's output (all of it in " + log + ") ---\n" + tail(program_output());
    }

    // The part of the main window where the pictures are shown, well inside
    // the picture's own bounds.
    size_t image_area_colours(const WindowInfo& main) const
    {
        return screen_
            .region(main.x + main.width * 21 / 100, main.y + main.height * 17 / 100, main.width * 27 / 100,
                    main.height * 27 / 100)
            .colours;
    }

    // The middle of the prompt view, in the lower half of the right column
    // above its three buttons: the ink of its text.
    size_t prompt_view_ink(const WindowInfo& main) const
    {
        return screen_
            .region(main.x + main.width * 71 / 100, main.y + main.height * 62 / 100, main.width * 14 / 100,
                    main.height * 20 / 100)
            .ink;
    }

    json traffic(int backend_port) const
    {
        const HttpResponse answer =
            HttpClient::get("http://127.0.0.1:" + std::to_string(backend_port) + "/_localstack/traffic", 5000);
        const json parsed = json::parse(answer.body, nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }

    // The prompts the program handed to its prompt view, from its output:
    // the last "GUI Prompts: [...]" line.
    std::string shown_prompts() const
    {
        const std::string text = program_output();
        const size_t at = text.rfind("GUI Prompts: [");
        if (at == std::string::npos)
            return "";
        // The list is written as Python would print it: quotes escaped.
        std::string line = text.substr(at, text.find('\n', at) - at);
        for (size_t quote = line.find("\\'"); quote != std::string::npos; quote = line.find("\\'", quote))
            line.erase(quote, 1);
        return line;
    }

    // Signs in with the demo account, plays the demo song, presses Start,
    // sees pictures and prompts, and closes the window: everything ends.
    void demo_to_pictures_and_exit()
    {
        // The login window opens once the stack is ready, the demo e-mail filled
        // in and the keyboard on the password field.
        ASSERT_TRUE(wait_for_window("Welcome to Lumetto", kLoginWindowTimeoutMs)) << failure_context("login");
        const json state = stack_state();
        ASSERT_TRUE(state.value("ready", false)) << state.dump();
        const int backend_port = state["ports"].value("backend", 0);
        const int emulator_pid = state.value("emulator_pid", 0);
        std::vector<int> stack_ports;
        for (const StackPorts::Service& service : StackPorts::services())
            if (service.bound_by_stack)
                stack_ports.push_back(state["ports"].value(service.name, 0));

        // The terminal names the account and the steps, once more after the
        // program's start-up lines.
        EXPECT_TRUE(eventually(
            [&] {
                return output().find("sign in as " + state.value("demo_email", std::string("?")) + " with the password " +
                                     kPassword) != std::string::npos;
            },
            kWindowTimeoutMs))
            << failure_context("reminder");
        EXPECT_NE(output().find("Then: Open Local Playlist \u2192 Play Selected \u2192 Start"), std::string::npos);

        type_to("Welcome to Lumetto", kPassword);
        keys_to("Welcome to Lumetto", {"Return"});

        // "Access granted" is acknowledged; then the main window.
        ASSERT_TRUE(wait_for_window("Success", kWindowTimeoutMs, "Lumetto")) << failure_context("signed-in");
        if (screen_.has_window("Success"))
            keys_to("Success", {"Return"});
        ASSERT_TRUE(wait_for_window("Lumetto", kWindowTimeoutMs)) << failure_context("main-window");
        const WindowInfo main = *screen_.find_window("Lumetto");
        const int app_pid = screen_.window_pid(main.id);
        // Once painted, the image area says "No Image" and the prompt view holds
        // one line.
        ASSERT_TRUE(eventually([&] { return image_area_colours(main) > 1; }, kWindowTimeoutMs))
            << failure_context("painted");
        const size_t colours_before = image_area_colours(main);
        const size_t prompt_ink_before = prompt_view_ink(main);

        // Settings is first in the main window's focus chain; the fourth Tab
        // reaches "Open Local Playlist".
        keys_to("Lumetto", {"Tab", "Tab", "Tab", "Tab", "space"});
        ASSERT_TRUE(wait_for_window("Local Playlist", kWindowTimeoutMs)) << failure_context("playlist");
        // The demo song is the selected row; "Play Selected" closes the chain
        // that starts at the table, so one Shift+Tab reaches it. The song is
        // seen playing once Start follows it.
        keys_to("Local Playlist", {"shift+Tab", "space", "Escape"});
        ASSERT_TRUE(eventually([&] { return !screen_.has_window("Local Playlist"); }, kWindowTimeoutMs))
            << failure_context("playlist-closed");

        // The keyboard comes back to "Open Local Playlist"; past the style list
        // is Start.
        keys_to("Lumetto", {"Tab", "Tab", "space"});
        const auto started = Clock::now();

        const bool streaming = eventually(
            [&] {
                const json seen = traffic(backend_port);
                return (image_area_colours(main) >= kPictureColours && seen.value("pictures_served", 0) > 0 &&
                        names_the_demo_song(shown_prompts()) && prompt_view_ink(main) >= kPromptViewInk) ||
                       runner_->ended();
            },
            kPicturesTimeoutMs);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "[ end-to-end ] pictures and prompts " << (streaming ? "" : "not ") << "seen " << seconds
                  << " s after Start; image area colours " << colours_before << " -> " << image_area_colours(main)
                  << ", prompt view ink " << prompt_ink_before << " -> " << prompt_view_ink(main) << std::endl;

        // A picture fills the image area ...
        const size_t colours_after = image_area_colours(main);
        EXPECT_GE(colours_after, kPictureColours) << "colours before Start: " << colours_before << "\n"
                                                  << failure_context("picture");
        EXPECT_LT(colours_before, kPictureColours) << "the image area was not empty before Start";
        EXPECT_NE(program_output().find("New song detected: Neon Tide by The Lumetto Demo Band"), std::string::npos);
        // ... the prompt view was given prompts for the demo song (as the
        // program's output tells) and is filled with their text ...
        const std::string prompts = shown_prompts();
        EXPECT_TRUE(names_the_demo_song(prompts)) << failure_context("prompts");
        EXPECT_GE(prompt_view_ink(main), kPromptViewInk) << "ink before Start: " << prompt_ink_before << "\n"
                                                         << failure_context("prompt-view");
        EXPECT_LT(prompt_ink_before, kPromptViewInk) << "the prompt view was full before Start";
        // ... made by the chat stand-in and painted by the text-to-image stand-in.
        const json seen = traffic(backend_port);
        EXPECT_GT(seen.value("chat_requests", 0), 0) << seen.dump();
        EXPECT_GT(seen.value("picture_requests", 0), 0) << seen.dump();
        EXPECT_GT(seen.value("pictures_served", 0), 0) << seen.dump();
        bool painted_a_shown_prompt = false;
        if (seen.contains("prompts") && seen["prompts"].is_array())
            for (const json& prompt : seen["prompts"])
                painted_a_shown_prompt = painted_a_shown_prompt ||
                                         (prompt.is_string() && prompts.find(prompt.get<std::string>().substr(0, 60)) !=
                                                                    std::string::npos);
        EXPECT_TRUE(painted_a_shown_prompt) << "no prompt of the view was painted: " << seen.dump();

        // Closing the window ends the program and the whole stack with it.
        screen_.ask_to_close(main.id);
        ASSERT_TRUE(runner_->wait(kExitTimeoutMs)) << failure_context("close");
        EXPECT_EQ(runner_->exit_status().value_or(-1), 0) << failure_context("exit");
        EXPECT_FALSE(process_alive(app_pid)) << "the program is left";
        EXPECT_TRUE(eventually([&] { return !process_alive(emulator_pid); }, 10000)) << "the emulator is left";
        EXPECT_TRUE(eventually([&] { return processes_using(dir_.path()).empty(); }, 10000))
            << "processes of the stack are left";
        for (const int port : stack_ports)
            EXPECT_TRUE(StackPorts::is_free(port)) << "port " << port << " is still bound";
        EXPECT_FALSE(file_exists(dir_.file("state/stack.json")));

        // The terminal stayed readable: the stack's lines, no stream of the
        // program's diagnostic log.
        const std::string terminal = output();
        EXPECT_EQ(terminal.find("INFO: "), std::string::npos) << terminal;
        EXPECT_LT(std::count(terminal.begin(), terminal.end(), '\n'), 40) << terminal;
        EXPECT_NE(program_output().find("INFO: "), std::string::npos) << "the program's log holds its diagnostic lines";
    }

    TempDir dir_;
    VirtualScreen screen_;
    std::unique_ptr<ChildProcess> runner_;
};

TEST_F(EndToEndTest, DemoAccountToPicturesOfThePlayingSongAndACleanExit)
{
    start_stack();
    demo_to_pictures_and_exit();
}

// The user's own picture engine, through the stack's picture gateway: here
// the stand-ins of the two engine APIs.
TEST_F(EndToEndTest, PicturesOfAnEngineThroughTheGatewayReachTheScreen)
{
    for (const bool web_ui : {true, false}) {
        SCOPED_TRACE(web_ui ? "AUTOMATIC1111 web UI" : "OpenAI Images API");
        A1111StandIn a1111;
        OpenAIImagesStandIn images;
        images.set_expected_key(std::string("sk-e2e-images"));
        std::error_code ignored;
        fs::remove_all(dir_.file("state/pictures"), ignored);
        start_stack(web_ui ? std::vector<std::string>{"LUMETTO_STACK_PICTURES=a1111:" + a1111.base_url()}
                           : std::vector<std::string>{"LUMETTO_STACK_PICTURES=openai-images:" + images.base_url(),
                                                      "LUMETTO_STACK_PICTURES_KEY=sk-e2e-images"});
        demo_to_pictures_and_exit();
        EXPECT_GT(web_ui ? a1111.received().size() : images.received().size(), 0u) << "the engine painted them";
        EXPECT_GT(std::distance(fs::directory_iterator(dir_.file("state/pictures"), ignored), {}), 0)
            << "the gateway kept them";
        if (HasFatalFailure())
            return;
    }
}

} // namespace
