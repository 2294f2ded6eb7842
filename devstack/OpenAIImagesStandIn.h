#pragma once

#include "FaultPlan.h"
#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Stand-in for the OpenAI Images API, the call that a picture gateway uses:
// POST /v1/images/generations with a JSON body (prompt; model, n, size,
// response_format, quality, style, user optional) and "Authorization:
// Bearer <key>". It answers {"created": <seconds>, "data": [{"b64_json"} or
// {"url"}, with "revised_prompt"]}; a `url` names a picture it serves
// itself. As the service does, it checks the key, the prompt and the size
// the model allows (dall-e-2, the default: 256x256, 512x512, 1024x1024;
// dall-e-3: 1024x1024, 1792x1024, 1024x1792; gpt-image-1: 1024x1024,
// 1536x1024, 1024x1536, auto, and no response_format: it always answers
// b64_json), and refuses with {"error": {"message", "type", "param",
// "code"}}. Pictures are painted by PicturePainter. Faults can be set for
// the next requests or for all of them.
class OpenAIImagesStandIn {
public:
    static constexpr const char* kPath = "/v1/images/generations";

    enum class Fault {
        Status,        // an HTTP error status (`value`: 429, 500 when 0) with the service's error body
        ContentPolicy, // 400 with code content_policy_violation
        NotJson,       // 200 with an HTML page
        EmptyData,     // 200 with an empty `data` list
        UrlOnly,       // 200 with a `url` answer whatever was asked
        Delay,         // a normal answer held back for `value` milliseconds
        Oversized,     // 200 with one b64_json of `value` bytes (48 MiB when 0)
    };

    explicit OpenAIImagesStandIn(int port = 0);

    // The API base, ".../v1".
    std::string base_url() const { return server_.base_url() + "/v1"; }
    StubServer& server() { return server_; }

    void fail_next(Fault fault, int times = 1, int value = 0) { faults_.fail_next(fault, times, value); }
    void fail_always(Fault fault, int value = 0) { faults_.fail_always(fault, value); }
    void clear_faults() { faults_.clear(); }
    void set_latency_ms(int latency_ms) { faults_.set_latency_ms(latency_ms); }
    // When set, requests without "Bearer <key>" are refused with 401.
    void set_expected_key(std::optional<std::string> key) { faults_.set_expected_key(std::move(key)); }

    // The generation requests received, oldest first (the newest 1000):
    // their bodies and Authorization headers.
    struct Received {
        nlohmann::json body;
        std::string authorization;
    };
    std::vector<Received> received() const;

private:
    StubAnswer generate(const RecordedRequest& request);
    StubAnswer file(const RecordedRequest& request);

    FaultPlan<Fault> faults_;
    mutable std::mutex mutex_;
    std::deque<Received> received_;
    int next_file_ = 1;
    std::map<int, std::string> files_; // the newest pictures answered by url
    StubServer server_; // last: its threads stop before the state above goes
};
