#pragma once

#include "FaultPlan.h"
#include "PicturePainter.h"
#include "StubServer.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Stand-in for the Stable-Diffusion text-to-image service. It answers
// POST /api/v1/enterprise/text2img like the published service: a JSON object
// whose `output` lists the address of the picture, and serves that picture at
// GET /images/<n>.png as a real PNG: a procedural painting of the prompt at
// the requested width and height, in the look of the requested model
// (PicturePainter). Pictures are painted when first fetched, so requests that
// only want the address cost nothing extra. Every request is recorded; faults
// can be set for the next requests or for all of them.
class Text2ImgStandIn {
public:
    static constexpr const char* kPath = "/api/v1/enterprise/text2img";

    enum class Fault {
        Status,        // an HTTP error status (`value`, 500 when 0) with a JSON error body
        NotJson,       // status 200, a body that is not JSON
        OutputMissing, // status 200, a JSON object without `output` ("status": "error")
        OutputEmpty,   // status 200, `output` is an empty list ("status": "processing")
        Delay,         // a normal answer held back for `value` milliseconds
        Drop,          // the connection closes in the middle of the answer
        WrongTypes,    // status 200, `output` is a text and `status` a number
        EmptyBody,     // status 200, no body at all
        Oversized,     // status 200, a well-formed answer of `value` bytes (48 MiB when 0)
    };

    explicit Text2ImgStandIn(int port = 0);

    std::string base_url() const { return server_.base_url(); }
    StubServer& server() { return server_; }

    // The next `times` generation requests fail with `fault`.
    void fail_next(Fault fault, int times = 1, int value = 0) { faults_.fail_next(fault, times, value); }
    // Every generation request fails with `fault` until clear_faults().
    void fail_always(Fault fault, int value = 0) { faults_.fail_always(fault, value); }
    void clear_faults() { faults_.clear(); }
    // Every generation answer is held back this long (a slow service).
    void set_latency_ms(int latency_ms) { faults_.set_latency_ms(latency_ms); }
    // When set, requests carrying another key are refused the way the
    // service refuses them: status 200, "status": "error", no `output`.
    void set_expected_key(std::optional<std::string> key) { faults_.set_expected_key(std::move(key)); }

    // The generation requests received, oldest first, and their raw bodies.
    std::vector<RecordedRequest> generation_requests() const;
    std::vector<std::string> received_bodies() const;
    size_t generation_count() const;
    // Pictures fetched from their addresses.
    size_t pictures_served() const { return served_.load(); }
    // Addresses handed out in successful answers, oldest first (the newest kOrdersKept * 8).
    std::vector<std::string> issued_addresses() const;
    void clear_requests();

    // A small solid-colour PNG picture; the colour follows `seed`. Addresses
    // this stand-in never issued get one of 64 x 45.
    static std::string png_picture(int width, int height, unsigned seed);

    // What the picture of an issued address shows.
    struct Order {
        std::string prompt;
        PicturePainter::Look look = PicturePainter::Look::AI;
        int width = 1024;
        int height = 720;
    };
    std::optional<Order> order_of(int id) const;

private:
    using FaultSpec = FaultPlan<Fault>::Spec;
    static constexpr size_t kOrdersKept = 512;
    static constexpr size_t kPicturesCached = 12;

    StubAnswer answer_generation(const RecordedRequest& request);
    StubAnswer answer_picture(const RecordedRequest& request);
    StubAnswer answer_fault(const FaultSpec& fault, StubAnswer success);
    std::string picture_for(int id, const Order& order);

    FaultPlan<Fault> faults_;
    std::atomic<size_t> served_{0};
    mutable std::mutex mutex_;
    int next_id_ = 1;
    std::deque<std::string> issued_;
    std::map<int, Order> orders_;                          // id -> order, the newest kOrdersKept
    std::deque<std::pair<int, std::string>> painted_;      // recently painted PNGs, newest last

    StubServer server_; // last: its threads stop before the state above goes
};
