// Start-up cost of the application against a bare Qt Widgets window.
//
// Starts the application's own executable and, as the baseline, a program
// that shows one QWidget (startup_bare_window), in turns, offscreen. Each
// child has the first-paint probe preloaded; the time counted runs from just
// before the child is forked to the end of its first window's first paint
// (the login window for the application), and the memory is the child's peak
// resident set as the kernel reports it at exit. Both children see the same
// environment; the application's backend is a stand-in that answers its
// public configuration at once, and its service-account file is a real one
// made for the run.
//
// The backend is outside the application: when it does not answer, the start
// waits for the configuration fetch's time-out. That case, and a backend that
// refuses the connection, are measured apart and do not enter the ratios.
//
// Variants of the bare window that load the application's libraries, all of
// them or all but one group, split the difference into what the libraries cost
// and what the application does itself; one of them fetches the configuration
// over Qt Network, the other HTTP stack the program already loads, and one
// loads only what the login window itself needs, with that fetch.
//
// Exits with 1 when a start it measures did not paint in time, since its
// figures would then be missing or made of fewer runs than printed.
//
// Usage: startup [--quick] [rounds=10]
//   --quick: one round, without the start against a backend that never
//   answers (it waits out the fetch's 8 s time-out); seconds in all.

#include "BackendStandIn.h"
#include "Core/Jwt.h"
#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kMarker = "LUMETTO-FIRST-PAINT ";

struct Sample {
    bool painted = false;
    double ms = 0;     // fork to the end of the first paint
    long peak_kb = 0;  // peak resident set of the child
};

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The process environment with `overrides` (NAME=value) in place.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& o) { return o.rfind(name + "=", 0) == 0; });
        if (!replaced)
            out.push_back(text);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// Runs `program` in `folder` until it reports its first paint or `timeout_s`
// passes, and reaps it.
Sample run_child(const std::string& program, const std::vector<std::string>& environment, const std::string& folder,
                 int timeout_s)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    const long long started = monotonic_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);

    Sample sample;
    std::string output;
    const long long deadline = started + static_cast<long long>(timeout_s) * 1000000000LL;
    char buffer[4096];
    while (true) {
        const long long left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0)
            break;
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left_ms)) <= 0)
            break;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const auto marker = output.rfind(kMarker);
    if (marker != std::string::npos) {
        const long long painted_ns = std::atoll(output.c_str() + marker + std::strlen(kMarker));
        sample.painted = true;
        sample.ms = static_cast<double>(painted_ns - started) / 1e6;
    }
    kill(pid, SIGKILL); // a child that did not paint in time; no effect on one that exited
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    sample.peak_kb = usage.ru_maxrss;
    return sample;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Summary {
    std::vector<double> ms;
    std::vector<double> peak_mb;
    int failures = 0;

    void add(const Sample& s)
    {
        if (!s.painted) {
            ++failures;
            return;
        }
        ms.push_back(s.ms);
        peak_mb.push_back(static_cast<double>(s.peak_kb) / 1024.0);
    }
    double median_ms() const { return median(ms); }
    double median_mb() const { return median(peak_mb); }
    double min_ms() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
};

// A port on which nothing listens, for the refused backend.
int closed_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

std::string client_config(const std::string& backend)
{
    return nlohmann::json{{"firebase",
                           {{"apiKey", "bench-web-api-key"},
                            {"projectId", "demo-lumetto"},
                            {"authDomain", "demo-lumetto.firebaseapp.com"},
                            {"storageBucket", "demo-lumetto.appspot.com"},
                            {"messagingSenderId", "12345"},
                            {"appId", "1:12345:web:bench"},
                            {"databaseUrl", "https://demo-lumetto.firebaseio.com"}}},
                          {"spotify", {{"clientId", "bench-client"}, {"redirectUrl", "http://127.0.0.1:5000/callback"}}},
                          {"backendBaseUrl", backend}}
        .dump();
}

std::string write_service_account(const fs::path& folder)
{
    const Jwt::KeyPair key = Jwt::generate_rsa();
    const nlohmann::json account = {{"type", "service_account"},
                                    {"project_id", "demo-lumetto"},
                                    {"private_key_id", "bench"},
                                    {"private_key", key.private_pem},
                                    {"client_email", "bench@demo-lumetto.iam.gserviceaccount.com"},
                                    {"token_uri", "http://127.0.0.1:9/token"}};
    const fs::path path = folder / "service-account.json";
    std::ofstream(path) << account.dump(2);
    return path.string();
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int first = quick ? 2 : 1;
    const int rounds = argc > first ? std::max(1, std::atoi(argv[first])) : (quick ? 1 : 10);

    char folder_template[] = "/tmp/lumetto-startup-XXXXXX";
    if (!mkdtemp(folder_template)) {
        std::perror("startup: mkdtemp");
        return 1;
    }
    const fs::path folder(folder_template);
    BackendStandIn backend;
    backend.set_client_config(client_config(backend.base_url()));
    StubServer silent;
    silent.route("GET", "/config/client", StubAnswer::delayed(60000, StubAnswer::json("{}")));

    const std::vector<std::string> common = {
        "QT_QPA_PLATFORM=offscreen",
        std::string("LD_PRELOAD=") + LUMETTO_FIRST_PAINT_PROBE,
        "HOME=" + folder.string(),
        "FIREBASE_SERVICE_ACCOUNT_ABS=" + write_service_account(folder),
    };
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), common.begin(), common.end());
        return environment_with(extra);
    };
    const auto app_env = with({"LUMETTO_PROBE_WINDOW_CLASS=LoginUI", "BACKEND_BASE_URL=" + backend.base_url()});
    const auto bare_env = with({"LUMETTO_PROBE_WINDOW_CLASS=QWidget"});
    const std::string app = LUMETTO_APP_EXECUTABLE;
    const std::string bare = LUMETTO_BARE_WINDOW_EXECUTABLE;
    const std::string linked_bare = LUMETTO_LINKED_BARE_WINDOW_EXECUTABLE;
    const std::string without_curl = LUMETTO_BARE_WINDOW_WITHOUT_CURL_EXECUTABLE;
    const std::string without_multimedia = LUMETTO_BARE_WINDOW_WITHOUT_MULTIMEDIA_EXECUTABLE;
    const std::string qt_get = LUMETTO_BARE_WINDOW_QT_GET_EXECUTABLE;
    const std::string login_libraries = LUMETTO_BARE_WINDOW_LOGIN_LIBRARIES_EXECUTABLE;
    const auto qt_get_env =
        with({"LUMETTO_PROBE_WINDOW_CLASS=QWidget", "LUMETTO_BARE_WINDOW_GET_URL=" + backend.base_url() + "/config/client"});

    // One unmeasured start of each warms the page cache and the font cache.
    run_child(app, app_env, folder.string(), 30);
    run_child(bare, bare_env, folder.string(), 30);
    run_child(linked_bare, bare_env, folder.string(), 30);

    Summary app_runs;
    Summary bare_runs;
    Summary linked_runs;
    Summary without_curl_runs;
    Summary without_multimedia_runs;
    Summary qt_get_runs;
    Summary login_libraries_runs;
    for (int i = 0; i < rounds; ++i) {
        bare_runs.add(run_child(bare, bare_env, folder.string(), 30));
        app_runs.add(run_child(app, app_env, folder.string(), 30));
        linked_runs.add(run_child(linked_bare, bare_env, folder.string(), 30));
        without_curl_runs.add(run_child(without_curl, bare_env, folder.string(), 30));
        without_multimedia_runs.add(run_child(without_multimedia, bare_env, folder.string(), 30));
        qt_get_runs.add(run_child(qt_get, qt_get_env, folder.string(), 30));
        login_libraries_runs.add(run_child(login_libraries, qt_get_env, folder.string(), 30));
    }

    Summary refused;
    const auto refused_env =
        with({"LUMETTO_PROBE_WINDOW_CLASS=LoginUI", "BACKEND_BASE_URL=http://127.0.0.1:" + std::to_string(closed_port())});
    for (int i = 0; i < std::min(rounds, 3); ++i)
        refused.add(run_child(app, refused_env, folder.string(), 30));
    Summary silent_runs;
    if (!quick)
        silent_runs.add(run_child(
            app, with({"LUMETTO_PROBE_WINDOW_CLASS=LoginUI", "BACKEND_BASE_URL=" + silent.base_url()}),
            folder.string(), 30));

    const double time_ratio = app_runs.median_ms() / std::max(1e-9, bare_runs.median_ms());
    const double memory_ratio = app_runs.median_mb() / std::max(1e-9, bare_runs.median_mb());
    std::printf("start-up to the first paint, offscreen, %d rounds each (medians; min in brackets)\n", rounds);
    std::printf("  bare QWidget program:            %8.1f ms [%.1f]  peak RSS %6.1f MB  (%d did not paint)\n",
                bare_runs.median_ms(), bare_runs.min_ms(), bare_runs.median_mb(), bare_runs.failures);
    std::printf("  application, login window:       %8.1f ms [%.1f]  peak RSS %6.1f MB  (%d did not paint)\n",
                app_runs.median_ms(), app_runs.min_ms(), app_runs.median_mb(), app_runs.failures);
    std::printf("  ratio application / bare:        time %.2fx, memory %.2fx (target: under 2x each) %s\n", time_ratio,
                memory_ratio, time_ratio < 2 && memory_ratio < 2 ? "MET" : "NOT MET");
    std::printf("where the difference goes:\n");
    std::printf("  bare window loading the application's libraries: %6.1f ms  peak RSS %6.1f MB\n",
                linked_runs.median_ms(), linked_runs.median_mb());
    std::printf("  so the libraries cost %.1f ms and %.1f MB, the application's own start %.1f ms and %.1f MB\n",
                linked_runs.median_ms() - bare_runs.median_ms(), linked_runs.median_mb() - bare_runs.median_mb(),
                app_runs.median_ms() - linked_runs.median_ms(), app_runs.median_mb() - linked_runs.median_mb());
    std::printf("  of the libraries, each group where it stands (the linked bare window without it):\n");
    std::printf("    the HTTP client, libcurl with what it loads: %6.1f ms  %6.1f MB\n",
                linked_runs.median_ms() - without_curl_runs.median_ms(),
                linked_runs.median_mb() - without_curl_runs.median_mb());
    std::printf("    Qt Multimedia with PulseAudio and codecs:    %6.1f ms  %6.1f MB\n",
                linked_runs.median_ms() - without_multimedia_runs.median_ms(),
                linked_runs.median_mb() - without_multimedia_runs.median_mb());
    std::printf("  one fetch over Qt Network instead (bare window without libcurl, GET of the configuration):\n");
    std::printf("    %6.1f ms  peak RSS %6.1f MB, %.1f ms more than that window without the fetch\n",
                qt_get_runs.median_ms(), qt_get_runs.median_mb(),
                qt_get_runs.median_ms() - without_curl_runs.median_ms());
    std::printf("  the login window's libraries alone (Widgets, Network, crypto, libdw) with that fetch:\n");
    std::printf("    %6.1f ms  peak RSS %6.1f MB, %.1f ms more than the bare window\n", login_libraries_runs.median_ms(),
                login_libraries_runs.median_mb(), login_libraries_runs.median_ms() - bare_runs.median_ms());
    std::printf("backend outside the application, not in the ratios:\n");
    std::printf("  backend refuses the connection:  %8.1f ms  peak RSS %6.1f MB  (%zu runs)\n", refused.median_ms(),
                refused.median_mb(), refused.ms.size());
    if (quick)
        std::printf("  backend does not answer:         not measured in a quick run\n");
    else
        std::printf("  backend does not answer:         %8.1f ms  peak RSS %6.1f MB  (bounded by the 8 s fetch time-out)\n",
                    silent_runs.median_ms(), silent_runs.median_mb());

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    const std::pair<const char*, const Summary*> measured[] = {
        {"bare QWidget program", &bare_runs},
        {"application", &app_runs},
        {"bare window with the application's libraries", &linked_runs},
        {"bare window without libcurl", &without_curl_runs},
        {"bare window without Qt Multimedia", &without_multimedia_runs},
        {"bare window fetching over Qt Network", &qt_get_runs},
        {"bare window with the login window's libraries", &login_libraries_runs},
        {"application, backend refusing", &refused},
        {"application, backend silent", quick ? nullptr : &silent_runs},
    };
    bool complete = true;
    for (const auto& [name, summary] : measured) {
        if (summary && (summary->failures > 0 || summary->ms.empty())) {
            std::printf("NOT MEASURED: %s: %d of its starts did not paint\n", name, summary->failures);
            complete = false;
        }
    }
    return complete ? 0 : 1;
}
