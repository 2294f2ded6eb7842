#pragma once

#include "FaultPlan.h"
#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Stand-in for the OpenAI chat completions API. It answers
// POST /v1/chat/completions like the published service: a "chat.completion"
// object whose choices[0].message.content holds the answer, and errors as
// {"error": {"message", "type", "code"}}. Every request is recorded with its
// messages, so tests can compare the texts received. Answers come from a
// queue of scripted texts, else from a responder that decides from the
// request, else from built-in rules that know the pipeline's request kinds.
// Faults can be set for the next requests or for all of them.
class ChatStandIn {
public:
    static constexpr const char* kPath = "/v1/chat/completions";

    enum class Fault {
        Status,           // an HTTP error status (`value`, 500 when 0) with the OpenAI error body
        NotJson,          // status 200, a body that is not JSON
        NoChoices,        // status 200, a completion object without `choices`
        ContentNotString, // status 200, choices[0].message.content is a number
        Refusal,          // status 200, content null and a `refusal` text
        Delay,            // a normal answer held back for `value` milliseconds
        Drop,             // the connection closes in the middle of the answer
        EmptyBody,        // status 200, no body at all
        Oversized,        // status 200, a well-formed completion of `value` bytes (48 MiB when 0)
    };

    // One chat request as received.
    struct Received {
        std::string authorization;                                  // the Authorization header
        std::string raw_body;
        nlohmann::json body;                                        // null when the body was not JSON
        std::string model;
        std::vector<std::pair<std::string, std::string>> messages;  // (role, content), in order

        // Content of the first message with that role; empty when none.
        std::string content_of(const std::string& role) const;
        std::string system_text() const { return content_of("system"); }
        std::string user_text() const { return content_of("user"); }
    };

    using Responder = std::function<std::string(const Received&)>;

    explicit ChatStandIn(int port = 0);

    // The value for OPENAI_BASE_URL: "http://127.0.0.1:<port>/v1".
    std::string base_url() const;
    StubServer& server() { return server_; }

    // The next answers, in order, one per request.
    void script_answer(std::string content);
    // Decides the answer of every request that has no scripted answer; an
    // empty responder brings back the built-in rules.
    void set_responder(Responder responder);
    // The built-in rules (ChatModel): an answer that fits the kind of
    // request, written from the song, mood, themes, moment and style it
    // carries (three prompts separated by blank lines for a batch).
    static std::string rule_answer(const Received& request);

    // The next `times` requests fail with `fault`.
    void fail_next(Fault fault, int times = 1, int value = 0) { faults_.fail_next(fault, times, value); }
    // Every request fails with `fault` until clear_faults().
    void fail_always(Fault fault, int value = 0) { faults_.fail_always(fault, value); }
    void clear_faults() { faults_.clear(); }
    // Every answer is held back this long (a slow service).
    void set_latency_ms(int latency_ms) { faults_.set_latency_ms(latency_ms); }
    // When set, requests without "Bearer <key>" are refused with 401 and
    // code "invalid_api_key".
    void set_expected_key(std::optional<std::string> key) { faults_.set_expected_key(std::move(key)); }

    // The chat requests received, oldest first: the newest kRequestsKept.
    static constexpr size_t kRequestsKept = 5000;
    std::vector<Received> chat_requests() const;
    // Every chat request received, kept or not.
    size_t chat_count() const;
    void clear_requests();
    // Blocks until at least `count` chat requests have arrived or `timeout_ms`
    // have passed; true when they arrived.
    bool wait_for_requests(size_t count, int timeout_ms) const;

private:
    using FaultSpec = FaultPlan<Fault>::Spec;

    StubAnswer answer(const RecordedRequest& request);
    StubAnswer answer_fault(const FaultSpec& fault, StubAnswer success);

    FaultPlan<Fault> faults_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::deque<Received> received_;
    size_t received_count_ = 0;
    std::deque<std::string> scripted_;
    Responder responder_;
    int next_id_ = 1;

    StubServer server_; // last: its threads stop before the state above goes
};
