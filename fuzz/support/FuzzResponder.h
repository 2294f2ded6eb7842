#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// A loopback HTTP server for the fuzz targets whose input arrives from a
// service: every request, on a connection of its own, gets the answer set
// last. Far lighter than the stand-ins (one thread, no routing, no log), so a
// target runs thousands of inputs a second through the real client code.
class FuzzResponder {
public:
    FuzzResponder();
    ~FuzzResponder();
    FuzzResponder(const FuzzResponder&) = delete;
    FuzzResponder& operator=(const FuzzResponder&) = delete;

    int port() const { return port_; }
    std::string base_url() const;
    // "127.0.0.1:port", the form of the emulator-host settings.
    std::string host() const;

    // The answer of every later request. A 204 or 304 goes without a body.
    void set_answer(int status, std::string body, std::string content_type = "application/json");

    // A status for the first byte of an input, so one input picks both the
    // answer's status and its body: 200 for every byte below 0xF0 (a seed
    // starts with a blank), 204, 4xx, 5xx and odd successes above.
    static int status_for(unsigned char selector);

private:
    void serve();
    void answer(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::string content_type_ = "application/json";
};
