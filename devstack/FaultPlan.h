#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

// What a stand-in should do wrong next: one-shot faults first, in order, then
// a lasting fault, plus a latency for every answer and an optional key the
// service insists on. Safe from the server's threads and the test's.
template <typename Fault>
class FaultPlan {
public:
    struct Spec {
        Fault fault;
        int value;
    };
    // What one request gets.
    struct Draw {
        std::optional<Spec> fault;
        int latency_ms = 0;
        std::optional<std::string> expected_key;
    };

    void fail_next(Fault fault, int times, int value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < times; ++i)
            next_.push_back({fault, value});
    }
    void fail_always(Fault fault, int value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lasting_ = Spec{fault, value};
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next_.clear();
        lasting_.reset();
    }
    void set_latency_ms(int latency_ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latency_ms_ = latency_ms;
    }
    void set_expected_key(std::optional<std::string> key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_key_ = std::move(key);
    }

    // Takes the next one-shot fault, else the lasting one.
    Draw draw()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Draw out;
        if (!next_.empty()) {
            out.fault = next_.front();
            next_.pop_front();
        } else {
            out.fault = lasting_;
        }
        out.latency_ms = latency_ms_;
        out.expected_key = expected_key_;
        return out;
    }

private:
    std::mutex mutex_;
    std::deque<Spec> next_;
    std::optional<Spec> lasting_;
    int latency_ms_ = 0;
    std::optional<std::string> expected_key_;
};
