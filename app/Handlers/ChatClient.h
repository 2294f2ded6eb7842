#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

struct ChatMessage {
    std::string role; // "system" or "user"
    std::string content;
};

// The outcome of one chat request: the content of the first choice's
// message, or an error text that names what went wrong (never the key).
struct ChatResult {
    std::optional<std::string> content;
    std::string error;

    bool ok() const { return content.has_value(); }
};

// A client of the OpenAI chat completions API: POST
// {OPENAI_BASE_URL}/chat/completions with a bearer key. It holds no mutable
// state, so any number of threads may call it at once.
class ChatClient {
public:
    // A batch of three prompts takes the service a few seconds; a minute
    // covers a slow answer while keeping a dead connection from holding a
    // follow-up task for long.
    static constexpr long kDefaultTimeoutMs = 60000;

    // The service address is read from its setting once, here.
    explicit ChatClient(std::string api_key, long timeout_ms = kDefaultTimeoutMs);

    // `parameters` are added to the body after "model" and "messages", in order.
    ChatResult complete(const std::string& model, const std::vector<ChatMessage>& messages,
                        const nlohmann::ordered_json& parameters = nlohmann::ordered_json::object()) const;

    std::string endpoint() const { return endpoint_; }
    long timeout_ms() const { return timeout_ms_; }

    // The request body, members in the order "model", "messages", then `parameters`.
    static std::string request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                                    const nlohmann::ordered_json& parameters);

private:
    // The text of a successful answer's first choice, or why there is none.
    ChatResult read_answer(const std::string& body) const;
    std::string redact(std::string text) const;

    std::string api_key_;
    std::string endpoint_;
    long timeout_ms_;
};
