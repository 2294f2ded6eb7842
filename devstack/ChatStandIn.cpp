#include "ChatStandIn.h"

#include "ChatModel.h"

#include <chrono>
#include <ctime>
#include <sstream>

using nlohmann::json;

namespace {

StubAnswer error_answer(int status, const std::string& message, const std::string& type, const json& code)
{
    json body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
    return StubAnswer::json(body.dump(), status);
}

// The service names a wrong key by its last four characters only.
std::string masked(const std::string& key)
{
    if (key.size() <= 4)
        return std::string(key.size(), '*');
    return std::string(key.size() - 4, '*') + key.substr(key.size() - 4);
}

size_t word_count(const std::string& text)
{
    std::istringstream words(text);
    size_t count = 0;
    for (std::string word; words >> word;)
        ++count;
    return count;
}

// The first `limit` words, as a reply cut short by max_tokens.
std::string first_words(const std::string& text, long long limit)
{
    std::istringstream words(text);
    std::string out;
    std::string word;
    for (long long i = 0; i < limit && words >> word; ++i)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace

std::string ChatStandIn::Received::content_of(const std::string& role) const
{
    for (const auto& [message_role, content] : messages)
        if (message_role == role)
            return content;
    return {};
}

ChatStandIn::ChatStandIn(int port) : server_(port)
{
    server_.route("POST", kPath, [this](const RecordedRequest& request) { return answer(request); });
}

std::string ChatStandIn::base_url() const
{
    return server_.base_url() + "/v1";
}

void ChatStandIn::script_answer(std::string content)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_.push_back(std::move(content));
}

void ChatStandIn::set_responder(Responder responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<ChatStandIn::Received> ChatStandIn::chat_requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_.begin(), received_.end()};
}

size_t ChatStandIn::chat_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_count_;
}

void ChatStandIn::clear_requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    received_count_ = 0;
}

bool ChatStandIn::wait_for_requests(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_count_ >= count; });
}

std::string ChatStandIn::rule_answer(const Received& request)
{
    return ChatModel::answer(request.user_text());
}

StubAnswer ChatStandIn::answer(const RecordedRequest& request)
{
    Received received;
    received.authorization = request.header("Authorization");
    received.raw_body = request.body;
    received.body = json::parse(request.body, nullptr, false);
    if (received.body.is_discarded())
        received.body = nullptr;
    if (received.body.is_object()) {
        if (received.body.contains("model") && received.body["model"].is_string())
            received.model = received.body["model"].get<std::string>();
        if (received.body.contains("messages") && received.body["messages"].is_array())
            for (const auto& message : received.body["messages"]) {
                const bool shaped = message.is_object() && message.contains("role") && message["role"].is_string() &&
                                    message.contains("content") && message["content"].is_string();
                if (shaped)
                    received.messages.emplace_back(message["role"].get<std::string>(),
                                                   message["content"].get<std::string>());
                else
                    received.messages.emplace_back("", message.dump());
            }
    }

    const auto [fault, latency_ms, expected_key] = faults_.draw();
    std::optional<std::string> scripted;
    Responder responder;
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(received);
        ++received_count_;
        if (received_.size() > kRequestsKept)
            received_.pop_front();
        arrived_.notify_all();
        id = next_id_++;
        if (!fault) {
            if (!scripted_.empty()) {
                scripted = std::move(scripted_.front());
                scripted_.pop_front();
            }
            responder = responder_;
        }
    }

    // The service's own checks come first, as they would.
    if (expected_key) {
        const std::string prefix = "Bearer ";
        const std::string given = received.authorization.rfind(prefix, 0) == 0
                                      ? received.authorization.substr(prefix.size())
                                      : std::string();
        if (given != *expected_key)
            return error_answer(401,
                                given.empty() ? "You didn't provide an API key."
                                              : "Incorrect API key provided: " + masked(given) + ".",
                                "invalid_request_error", "invalid_api_key");
    }
    if (!received.body.is_object())
        return error_answer(400, "We could not parse the JSON body of your request.", "invalid_request_error",
                            nullptr);
    if (received.model.empty())
        return error_answer(400, "you must provide a model parameter", "invalid_request_error", nullptr);
    if (received.messages.empty())
        return error_answer(400, "Missing required parameter: 'messages'.", "invalid_request_error",
                            "missing_required_parameter");
    for (const auto& [role, content] : received.messages)
        if (role != "system" && role != "user" && role != "assistant" && role != "developer")
            return error_answer(400, "Invalid value for 'messages': each message needs a role and a content.",
                                "invalid_request_error", "invalid_value");

    std::string content;
    try {
        content = scripted ? *scripted : responder ? responder(received) : rule_answer(received);
    } catch (const std::exception& failure) {
        return error_answer(500, std::string("The server had an error: ") + failure.what(), "server_error", nullptr);
    }

    std::string finish_reason = "stop";
    const auto max_tokens = received.body.find("max_tokens");
    if (max_tokens != received.body.end() && max_tokens->is_number_integer() && max_tokens->get<long long>() > 0 &&
        static_cast<long long>(word_count(content)) > max_tokens->get<long long>()) {
        content = first_words(content, max_tokens->get<long long>());
        finish_reason = "length";
    }

    const size_t prompt_words = [&] {
        size_t count = 0;
        for (const auto& message : received.messages)
            count += word_count(message.second);
        return count;
    }();
    const json completion = {
        {"id", "chatcmpl-standin" + std::to_string(id)},
        {"object", "chat.completion"},
        {"created", static_cast<long long>(std::time(nullptr))},
        {"model", received.model},
        {"choices",
         json::array({{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}},
                       {"logprobs", nullptr},
                       {"finish_reason", finish_reason}}})},
        {"usage",
         {{"prompt_tokens", prompt_words},
          {"completion_tokens", word_count(content)},
          {"total_tokens", prompt_words + word_count(content)}}},
    };
    StubAnswer success = StubAnswer::json(completion.dump(-1, ' ', false, json::error_handler_t::replace));
    if (latency_ms > 0)
        success = StubAnswer::delayed(latency_ms, success);
    return fault ? answer_fault(*fault, success) : success;
}

StubAnswer ChatStandIn::answer_fault(const FaultSpec& fault, StubAnswer success)
{
    switch (fault.fault) {
    case Fault::Status: {
        const int status = fault.value ? fault.value : 500;
        if (status == 429)
            return error_answer(429, "Rate limit reached for gpt-4.1-nano. Please try again in 20s.", "requests",
                                "rate_limit_exceeded");
        if (status == 401)
            return error_answer(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
        return error_answer(status, "The server had an error while processing your request. Sorry about that!",
                            "server_error", nullptr);
    }
    case Fault::NotJson:
        return StubAnswer::text("<html><body>502 Bad Gateway</body></html>", 200);
    case Fault::NoChoices:
        return StubAnswer::json(R"({"id":"chatcmpl-standin","object":"chat.completion","model":"gpt-4.1-nano"})");
    case Fault::ContentNotString:
        return StubAnswer::json(
            R"({"id":"chatcmpl-standin","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":42},"finish_reason":"stop"}]})");
    case Fault::Refusal:
        return StubAnswer::json(
            R"({"id":"chatcmpl-standin","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})");
    case Fault::Delay:
        return StubAnswer::delayed(fault.value, success);
    case Fault::Drop:
        return StubAnswer::dropped();
    case Fault::EmptyBody:
        return StubAnswer::json("");
    case Fault::Oversized: {
        // A completion whose content alone is bigger than any answer a client should take in.
        const size_t bytes = fault.value > 0 ? static_cast<size_t>(fault.value) : size_t(48) << 20;
        // Written as text: the JSON writer takes seconds over a body this large
        // in a sanitizer build.
        return StubAnswer::json(R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                                std::string(bytes, 'a') + R"("},"finish_reason":"stop"}]})");
    }
    }
    return success;
}
