// Runs the whole product on one machine: the local stack (LocalStack) and,
// when one is given after "--", the application pointed at it. The stack
// ends with the application, or with Ctrl-C / SIGTERM / SIGHUP; a killed
// runner takes its children with it. See kUsage for the options.
//
// The terminal shows the stack's own lines (the welcome with the services
// in use, the mailbox, the stop) and the application's warnings and errors;
// the application's whole output goes to lumetto.log in the state folder.
// --verbose shows everything.
#include "ChildProcess.h"
#include "LocalStack.h"
#include "ProgramOutput.h"
#include "StackServices.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kDefaultDemoPassword = "lumetto-demo";
constexpr int kAppGraceMs = 10000;
// About when the program has written its start-up lines and opened the login.
constexpr int kReminderDelayMs = 3000;
constexpr int kMailPollMs = 1000;
// A program the application started (a browser) may hold its output open.
constexpr int kOutputDrainMs = 1000;

const char* const kUsage = R"(usage: lumetto_localstack [OPTIONS] [-- PROGRAM ARGUMENTS...]

Runs the product's outside world on this machine (the Firebase Auth emulator
and local stand-ins of the other services) and, when given, PROGRAM pointed
at it; the stack ends with PROGRAM, or on Ctrl-C.

  --state-dir DIR         where the stack keeps its files: accounts, records,
                          keys, library, pictures, lumetto.log
                          (default build/localstack)
  --port-base N           moves every port to N + (its port - 8700); 0 picks
                          free ports
  --port NAME=N           moves one port; NAME is one of backend, text2img,
                          chat, spotify-accounts, spotify-api, site, database,
                          token, auth, redirect
  --verbose               shows all of PROGRAM's output in the terminal too
  --firebase PATH         the firebase command of npm firebase-tools
  --while-starting CMD    runs CMD (the build) while the emulator comes up;
                          PROGRAM starts only when it succeeded
  --help                  shows this text

Your own services instead of the stand-ins, from the environment:
  OPENAI_BASE_URL + CHAT_GPT_KEY (or OPENAI_API_KEY)   chat (model: Gpt_ID)
  STABLE_DIFF_BASE_URL + STABLE_DIFF_KEY_A             text-to-image service
  LUMETTO_STACK_PICTURES=a1111:http://HOST:PORT        a Stable Diffusion web UI
  LUMETTO_STACK_PICTURES=openai-images:BASE_URL        an OpenAI Images API
      (+ LUMETTO_STACK_PICTURES_KEY, LUMETTO_STACK_PICTURES_MODEL)
  SPOTIFY_CLIENT_ID + SPOTIFY_CLIENT_SECRET            your Spotify app
LUMETTO_DEMO_PASSWORD sets the demo account's password.

Exit status: PROGRAM's; 0 after a stop when no PROGRAM was given; 2 for bad
arguments, a half-named service, a port in use or a state folder in use;
128 + the signal after an interrupt during start-up.
)";

std::atomic<bool> stop_requested{false};
volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int number)
{
    stop_signal = number;
    stop_requested.store(true);
}

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::mutex& terminal_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// One whole line on the terminal; the program's output arrives on a thread of its own.
void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(terminal_mutex());
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void complain(const std::string& line)
{
    std::lock_guard<std::mutex> lock(terminal_mutex());
    std::fprintf(stderr, "localstack: %s\n", line.c_str());
    std::fflush(stderr);
}

struct Arguments {
    LocalStack::Options stack;
    std::string while_starting;
    std::vector<std::string> program;
    bool verbose = false;
    bool help = false;
};

bool whole_number(const std::string& text, int& out)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::atoi(text.c_str());
    return out <= 65535;
}

bool parse(int argc, char** argv, Arguments& args, std::string* error)
{
    args.stack.state_dir = LOCALSTACK_DEFAULT_STATE_DIR;
    args.stack.firebase_executable = LOCALSTACK_FIREBASE;
    const char* password = std::getenv("LUMETTO_DEMO_PASSWORD");
    args.stack.demo_password = password && *password ? password : kDefaultDemoPassword;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        int number = 0;
        if (arg == "--") {
            args.program.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (arg == "--verbose") {
            args.verbose = true;
        } else if (arg == "--state-dir" && value(text)) {
            args.stack.state_dir = text;
        } else if (arg == "--firebase" && value(text)) {
            args.stack.firebase_executable = text;
        } else if (arg == "--while-starting" && value(text)) {
            args.while_starting = text;
        } else if (arg == "--port-base" && value(text) && whole_number(text, number)) {
            args.stack.ports.use_base(number);
        } else if (arg == "--port" && value(text)) {
            const size_t equals = text.find('=');
            if (equals == std::string::npos || !whole_number(text.substr(equals + 1), number) ||
                !args.stack.ports.set(text.substr(0, equals), number)) {
                *error = "--port takes NAME=PORT with a known service name, not " + text;
                return false;
            }
        } else {
            *error = "cannot read the argument " + arg + "; --help tells the options";
            return false;
        }
    }
    return true;
}

int interrupted_status() { return 128 + (stop_signal ? static_cast<int>(stop_signal) : SIGTERM); }

void print_welcome(const LocalStack& stack, bool with_program, const std::string& log_path)
{
    const std::string rule(66, '-');
    say(rule);
    say(with_program ? " Lumetto runs on a local stack: no accounts or keys needed."
                     : " The local stack is ready.");
    say(" Sign in with the demo account (its e-mail is filled in):");
    say("     e-mail:    " + stack.options().demo_email);
    say("     password:  " + stack.options().demo_password);
    say(" Then: Open Local Playlist \u2192 Play Selected \u2192 Start");
    say("       (the playlist window holds the main window: close it to reach Start)");
    say(" Accounts made here live on this machine only: do not use a real password.");
    say(" Services:");
    for (const auto& [service, where] : stack.options().services.described())
        say("     " + service + std::string(service.size() < 10 ? 10 - service.size() : 1, ' ') + where);
    say(" The stack keeps its files, accounts included, in " + stack.options().state_dir + ";");
    if (with_program)
        say(" the program's output goes to " + log_path + ".");
    say(with_program ? " Closing the window or Ctrl-C stops everything." : " Ctrl-C stops it.");
    say(rule);
}

std::string what_the_mail_is_for(const std::string& request_type)
{
    if (request_type == "VERIFY_EMAIL")
        return "verify the address";
    if (request_type == "PASSWORD_RESET")
        return "reset the password";
    return request_type;
}

// While the program runs the terminal is the local stack's mailbox: the
// verification and password-reset mails of accounts made meanwhile are shown
// with their links, which a browser opens as it would the real mail's. Once
// the program's start-up lines have pushed the welcome out of a small
// terminal, the sign-in is repeated in one line. Returns when the program
// ends or a stop is requested.
void run_with_mailbox(ChildProcess& app, const LocalStack& stack)
{
    std::set<std::string> shown;
    for (const AuthEmulatorProcess::Mail& mail : stack.outbox())
        shown.insert(mail.code);
    int waited_ms = 0;
    bool reminded = false;
    while (!app.wait(kMailPollMs, &stop_requested) && !stop_requested) {
        waited_ms += kMailPollMs;
        if (!reminded && waited_ms >= kReminderDelayMs) {
            reminded = true;
            say("localstack: sign in as " + stack.options().demo_email + " with the password " +
                stack.options().demo_password + "; then Open Local Playlist \u2192 Play Selected \u2192 Start");
        }
        for (const AuthEmulatorProcess::Mail& mail : stack.outbox())
            if (shown.insert(mail.code).second)
                say("localstack: mail to " + mail.email + " (" + what_the_mail_is_for(mail.request_type) +
                    "): open " + mail.link);
    }
}

// Runs a child to its end; on a stop request it asks the child to end.
int run_to_end(ChildProcess& child, bool& interrupted)
{
    interrupted = !child.wait(-1, &stop_requested);
    if (interrupted) {
        child.signal(SIGTERM);
        if (!child.wait(kAppGraceMs))
            child.stop(0);
    }
    return child.exit_status().value_or(1);
}

int run(Arguments& args)
{
    std::string error;
    std::optional<StackServices> services = StackServices::from_process_environment(&error);
    if (!services) {
        complain(error);
        return 2;
    }
    args.stack.services = *services;
    LocalStack stack(args.stack);
    say("localstack: starting in " + args.stack.state_dir);
    if (!stack.start(&error)) {
        complain(error);
        return 2;
    }
    for (const std::string& note : stack.notes())
        say("localstack: " + note);
    say("localstack: the stand-ins listen on 127.0.0.1 (backend " + std::to_string(stack.ports().port("backend")) +
        "); the Firebase Auth emulator is starting");

    if (!args.while_starting.empty()) {
        ChildProcess command;
        ChildProcess::Options options;
        options.args = {"/bin/sh", "-c", args.while_starting};
        options.environment = ChildProcess::environment_with({}, {"LUMETTO_DEMO_PASSWORD"});
        if (!command.start(options, &error)) {
            complain(error);
            return 2;
        }
        bool interrupted = false;
        const int status = run_to_end(command, interrupted);
        if (interrupted) {
            say("localstack: interrupted; stopping");
            return interrupted_status();
        }
        if (status != 0) {
            complain("the command run before the application failed (status " + std::to_string(status) +
                     "); stopping the stack");
            return status;
        }
    }

    say("localstack: waiting for the Firebase Auth emulator ...");
    if (!stack.finish_start(stop_requested, &error)) {
        if (stop_requested) {
            say("localstack: interrupted during start-up; stopping");
            return interrupted_status();
        }
        complain(error);
        return 1;
    }
    ProgramOutput output(stack.options().state_dir + "/lumetto.log", args.verbose, say);
    print_welcome(stack, !args.program.empty(), stack.options().state_dir + "/lumetto.log");

    if (args.program.empty()) {
        while (!stop_requested)
            ::usleep(100 * 1000);
        say("localstack: stopping");
        return 0;
    }
    if (!output.open(&error)) {
        complain(error);
        return 2;
    }
    ChildProcess app;
    ChildProcess::Options options;
    options.args = args.program;
    std::vector<std::string> removed = LocalStack::variables_not_inherited();
    removed.push_back("LUMETTO_DEMO_PASSWORD");
    options.environment = ChildProcess::environment_with(stack.app_environment(), removed);
    options.capture_output = true;
    if (!app.start(options, &error)) {
        complain(error);
        return 2;
    }
    const auto [app_stdout, app_stderr] = app.take_output_fds();
    output.follow(app_stdout, app_stderr);
    run_with_mailbox(app, stack);
    bool interrupted = false;
    const int status = run_to_end(app, interrupted);
    output.finish(kOutputDrainMs);
    if (interrupted)
        say("localstack: interrupted; stopping");
    else if (status == 0)
        say("localstack: the application ended; stopping the stack");
    else
        say("localstack: the application ended with status " + std::to_string(status) + " (its output: " +
            output.log_path() + "); stopping the stack");
    return interrupted ? interrupted_status() : status;
}

} // namespace

int main(int argc, char** argv)
{
    // Whoever started the runner takes it along when it dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    install_signal_handlers();
    Arguments args;
    std::string error;
    if (!parse(argc, argv, args, &error)) {
        complain(error);
        return 2;
    }
    if (args.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const int status = run(args);
    say("localstack: stopped");
    return status;
}
