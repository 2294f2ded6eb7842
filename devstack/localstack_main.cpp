// Runs the whole product on one machine: the local stack (LocalStack) and,
// when one is given after "--", the application pointed at it. The stack
// ends with the application, or with Ctrl-C / SIGTERM / SIGHUP; a killed
// runner takes its children with it.
//
//   lumetto_localstack [--state-dir DIR] [--port-base N] [--port NAME=N]...
//                      [--firebase PATH] [--while-starting COMMAND]
//                      [-- PROGRAM ARGUMENTS...]
//
// --port-base N moves every port to N + (its development port - 8700); 0
// picks free ports. NAME is one of the services in StackPorts (backend,
// text2img, chat, spotify-accounts, spotify-api, site, database, token, auth,
// redirect). --while-starting runs COMMAND (with /bin/sh) while the Auth
// emulator comes up, and starts PROGRAM only when it succeeded: a build that
// overlaps the emulator's start. The demo password is LUMETTO_DEMO_PASSWORD
// (a built-in one when unset); the application never sees it.
#include "ChildProcess.h"
#include "LocalStack.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kDefaultDemoPassword = "lumetto-demo";
constexpr int kAppGraceMs = 10000;
// About when the program has written its start-up lines and opened the login.
constexpr int kReminderDelayMs = 3000;
constexpr int kMailPollMs = 1000;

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

void say(const std::string& line)
{
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void complain(const std::string& line)
{
    std::fprintf(stderr, "localstack: %s\n", line.c_str());
    std::fflush(stderr);
}

struct Arguments {
    LocalStack::Options stack;
    std::string while_starting;
    std::vector<std::string> program;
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
            *error = "cannot read the argument " + arg +
                     "; usage: lumetto_localstack [--state-dir DIR] [--port-base N] [--port NAME=N]... "
                     "[--firebase PATH] [--while-starting COMMAND] [-- PROGRAM ARGS...]";
            return false;
        }
    }
    return true;
}

int interrupted_status() { return 128 + (stop_signal ? static_cast<int>(stop_signal) : SIGTERM); }

void print_welcome(const LocalStack& stack, bool with_program)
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
    say(" Spotify works too: Connect to Spotify opens the local consent page.");
    say(" The stack keeps its files in " + stack.options().state_dir + ";");
    say(with_program ? " closing the window or Ctrl-C stops everything." : " Ctrl-C stops it.");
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
    LocalStack stack(args.stack);
    say("localstack: starting in " + args.stack.state_dir);
    std::string error;
    if (!stack.start(&error)) {
        complain(error);
        return 2;
    }
    say("localstack: the stand-ins listen on 127.0.0.1 (backend " + std::to_string(stack.ports().port("backend")) +
        "); the Firebase Auth emulator is starting on port " + std::to_string(stack.ports().port("auth")));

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
    print_welcome(stack, !args.program.empty());

    if (args.program.empty()) {
        while (!stop_requested)
            ::usleep(100 * 1000);
        say("localstack: stopping");
        return 0;
    }
    ChildProcess app;
    ChildProcess::Options options;
    options.args = args.program;
    std::vector<std::string> removed = LocalStack::variables_not_inherited();
    removed.push_back("LUMETTO_DEMO_PASSWORD");
    options.environment = ChildProcess::environment_with(stack.app_environment(), removed);
    if (!app.start(options, &error)) {
        complain(error);
        return 2;
    }
    run_with_mailbox(app, stack);
    bool interrupted = false;
    const int status = run_to_end(app, interrupted);
    say(interrupted ? "localstack: interrupted; stopping" : "localstack: the application ended; stopping the stack");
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
    const int status = run(args);
    say("localstack: stopped");
    return status;
}
