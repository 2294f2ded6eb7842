#include "StackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace {

// Binds 127.0.0.1:`port` (0: any) without listening; the bound port, or 0.
int bind_once(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    // As a server would bind: a port left in TIME_WAIT by an ended stack counts as free.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int bound = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        bound = ntohs(address.sin_port);
    ::close(fd);
    return bound;
}

} // namespace

const std::vector<StackPorts::Service>& StackPorts::services()
{
    static const std::vector<Service> list = {
        {"backend", "product backend", 8710, true},
        {"text2img", "text-to-image service", 8720, true},
        {"chat", "chat completions", 8730, true},
        {"spotify-accounts", "Spotify Accounts service", 8740, true},
        {"spotify-api", "Spotify Web API", 8741, true},
        {"site", "product web site", 8750, true},
        {"database", "Realtime Database", 8760, true},
        {"token", "service-account token endpoint", 8761, true},
        {"auth", "Firebase Auth emulator", 9099, true},
        {"redirect", "Spotify redirect (the application's own listener)", 5000, false},
    };
    return list;
}

StackPorts::StackPorts()
{
    for (const Service& service : services())
        ports_[service.name] = service.port;
}

void StackPorts::use_base(int base)
{
    for (const Service& service : services())
        if (service.bound_by_stack)
            ports_[service.name] = base == 0 ? 0 : base + (service.port - kDevelopmentBase);
}

bool StackPorts::set(const std::string& name, int port)
{
    const auto it = ports_.find(name);
    if (it == ports_.end() || port < 0 || port > 65535)
        return false;
    it->second = port;
    picked_.erase(name);
    return true;
}

void StackPorts::pick_again(const std::string& name)
{
    if (ports_.count(name))
        set_picked(name, free_port());
}

void StackPorts::set_picked(const std::string& name, int port)
{
    if (set(name, port))
        picked_.insert(name);
}

int StackPorts::port(const std::string& name) const
{
    const auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
}

std::string StackPorts::title(const std::string& name)
{
    for (const Service& service : services())
        if (name == service.name)
            return service.title;
    return name;
}

void StackPorts::pick_free_ports()
{
    for (auto& [name, port] : ports_) {
        if (port == 0) {
            port = free_port();
            picked_.insert(name);
        }
    }
}

std::vector<std::string> StackPorts::taken() const
{
    std::vector<std::string> out;
    for (const Service& service : services()) {
        const int port = this->port(service.name);
        if (service.bound_by_stack && port > 0 && !picked(service.name) && !is_free(port))
            out.push_back(service.name);
    }
    return out;
}

bool StackPorts::is_free(int port) { return bind_once(port) == port; }

std::pair<int, int> StackPorts::outgoing_port_range()
{
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

int StackPorts::free_port()
{
    // A port the kernel hands out for bind(0) comes from the range it also
    // gives the local ends of outgoing connections, so any program's next
    // connection could take it before the stack binds it. Below that range
    // only a program binding that very port can.
    const int below = outgoing_port_range().first;
    const int first = std::max(1024, below - 12000);
    const int last = below - 1;
    if (last > first) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 64; ++attempt)
            if (const int candidate = pick(random); bind_once(candidate) == candidate)
                return candidate;
    }
    return bind_once(0);
}
