#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The TCP ports of the local stack on 127.0.0.1: each service's fixed
// development port, moved all together by a base (0 picks free ports at
// start) or one by one. The Spotify redirect port belongs to the
// application's own listener; the stack only names it in the redirect
// address.
class StackPorts {
public:
    struct Service {
        const char* name;  // as given on the command line: backend, chat, ...
        const char* title; // as named in messages
        int port;          // the fixed development port
        bool bound_by_stack;
    };
    static const std::vector<Service>& services();
    static constexpr int kDevelopmentBase = 8700;

    StackPorts(); // the fixed development ports

    // Every port the stack binds at `base` + (its development port - 8700);
    // a base of 0 leaves them to be picked free.
    void use_base(int base);
    // False for an unknown service name. The port counts as chosen by the user.
    bool set(const std::string& name, int port);
    int port(const std::string& name) const;
    static std::string title(const std::string& name);

    // Gives every service set to 0 a free port.
    void pick_free_ports();
    // Whether the stack picked the port itself (it may then pick another).
    bool picked(const std::string& name) const { return picked_.count(name) > 0; }
    // Another free port for a service whose picked port was taken meanwhile.
    void pick_again(const std::string& name);
    // As if pick_free_ports had picked `port` (for tests).
    void set_picked(const std::string& name, int port);
    // Services the stack binds whose port, chosen by the user, is already in use.
    std::vector<std::string> taken() const;

    static bool is_free(int port);
    // A free port below the range of outgoing connections' local ports.
    static int free_port();
    // That range (first, last), from the kernel's settings.
    static std::pair<int, int> outgoing_port_range();

private:
    std::map<std::string, int> ports_;
    std::set<std::string> picked_;
};
