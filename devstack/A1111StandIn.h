#pragma once

#include "FaultPlan.h"
#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Stand-in for the API of the AUTOMATIC1111 Stable Diffusion web UI (started
// with --api), the txt2img call that a picture gateway uses:
// POST /sdapi/v1/txt2img with a JSON body (prompt, negative_prompt, width,
// height, steps, cfg_scale, batch_size, ... each optional, with the web UI's
// defaults) answers {"images": [base64 PNG, ...], "parameters": {the
// request}, "info": "<the generation's details as JSON text>"}. The
// pictures are painted by PicturePainter from the prompt. Errors come as the
// web UI's do: 422 {"detail": [{"loc", "msg", "type"}]} for a body that does
// not validate, 500 {"error", "detail", "body", "errors"} for a failure while
// generating. Faults can be set for the next requests or for all of them.
class A1111StandIn {
public:
    static constexpr const char* kPath = "/sdapi/v1/txt2img";

    enum class Fault {
        Validation,  // 422 with the web UI's validation error (steps out of range)
        ServerError, // 500 with the web UI's error body (an out-of-memory failure)
        NotJson,     // 200 with an HTML page
        NoImages,    // 200 with an empty `images` list
        NotAPicture, // 200 with base64 text that is no picture
        Delay,       // a normal answer held back for `value` milliseconds
        Oversized,   // 200 with one image of `value` bytes of base64 text (48 MiB when 0)
    };

    explicit A1111StandIn(int port = 0);

    std::string base_url() const { return server_.base_url(); }
    StubServer& server() { return server_; }

    void fail_next(Fault fault, int times = 1, int value = 0) { faults_.fail_next(fault, times, value); }
    void fail_always(Fault fault, int value = 0) { faults_.fail_always(fault, value); }
    void clear_faults() { faults_.clear(); }
    // Every answer is held back this long (a slow engine).
    void set_latency_ms(int latency_ms) { faults_.set_latency_ms(latency_ms); }

    // As the web UI started with --api-auth USER:PASSWORD: requests without
    // that HTTP Basic authorisation are refused with 401.
    void require_login(const std::string& user, const std::string& password);

    // The bodies of the txt2img requests received, oldest first (the newest 1000).
    std::vector<nlohmann::json> received() const;

private:
    StubAnswer txt2img(const RecordedRequest& request);

    FaultPlan<Fault> faults_;
    mutable std::mutex mutex_;
    std::deque<nlohmann::json> received_;
    std::string login_; // "Basic <base64>", or empty
    StubServer server_; // last: its threads stop before the state above goes
};
