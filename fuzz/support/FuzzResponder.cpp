/*
 * Runs an HTTP server on a loopback port that answers a request with whatever status, body and
 * content type were last set, without looking at its method or path. One background thread accepts
 * a connection, reads the request, sends the answer and closes, so further clients wait in the
 * backlog meanwhile. The prepared answer is shared between that thread and the caller of
 * set_answer, and a mutex guards it.
 */
#include "FuzzResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void send_all(int socket, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE could
        // end the process.
        const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Reads the request head and as much body as Content-Length announces, so
// the client never sees its request cut off.
void read_request(int socket)
{
    std::string data;
    char buffer[4096];
    size_t body_wanted = std::string::npos;
    size_t head_end = std::string::npos;
    while (true) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 2000) <= 0)
            return;
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos)
                continue;
            // Without a Content-Length the request counts as complete at the blank line.
            body_wanted = 0;
            for (const char* name : {"Content-Length:", "content-length:"}) {
                const auto at = data.find(name);
                if (at != std::string::npos && at < head_end)
                    body_wanted = std::strtoul(data.c_str() + at + std::strlen(name), nullptr, 10);
            }
        }
        // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a Content-Length of 20,
        // reading stops at 124 bytes.
        if (data.size() >= head_end + 4 + body_wanted)
            return;
    }
}

} // namespace

FuzzResponder::FuzzResponder()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("no socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads it back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses listener_ at once.
    thread_ = std::thread([this] { serve(); });
}

FuzzResponder::~FuzzResponder()
{
    // serve() sees the flag after its current poll or client; joining before the close keeps it
    // from using a closed descriptor.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
}

std::string FuzzResponder::base_url() const
{
    return "http://" + host();
}

std::string FuzzResponder::host() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void FuzzResponder::set_answer(int status, std::string body, std::string content_type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
}

int FuzzResponder::status_for(unsigned char selector)
{
    static const int statuses[] = {204, 400, 401, 403, 404, 429, 500, 503, 200, 201, 202, 299, 300, 399, 418, 599};
    // The top sixteen values index the table, the others give 200: 0xF3 gives 403, 0x41 gives 200.
    return selector < 0xF0 ? 200 : statuses[selector - 0xF0];
}

void FuzzResponder::serve()
{
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        // The 100 ms limit lets an idle loop recheck stopping_.
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client);
        ::close(client);
    }
}

void FuzzResponder::answer(int client)
{
    read_request(client);
    int status;
    std::string body;
    std::string content_type;
    {
        // Copies the answer so the lock is not held while sending, and its three parts come from
        // the same set_answer call.
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
        body = body_;
        content_type = content_type_;
    }
    // HTTP allows no body with these two, so a prepared body is dropped along with its headers.
    const bool bodiless = status == 204 || status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    head += "Connection: close\r\n";
    if (!bodiless) {
        head += "Content-Type: " + content_type + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";
    send_all(client, bodiless ? head : head + body);
}
