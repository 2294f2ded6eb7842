#include "Handlers/ChatClient.h"

#include "Core/HttpClient.h"
#include "Core/Settings.h"

#include <utility>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The service's own error text when the body has the published error shape.
std::string service_error_message(const std::string& body)
{
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) {
        const json& error = parsed["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return error["message"].get<std::string>();
        if (error.is_string())
            return error.get<std::string>();
    }
    return {};
}

} // namespace

ChatClient::ChatClient(std::string api_key, long timeout_ms)
    : api_key_(std::move(api_key)), endpoint_(Settings::openai_base_url() + "/chat/completions"),
      timeout_ms_(timeout_ms)
{
}

std::string ChatClient::request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                                     const ordered_json& parameters)
{
    ordered_json body = ordered_json::object();
    body["model"] = model;
    ordered_json list = ordered_json::array();
    for (const auto& message : messages) {
        ordered_json entry = ordered_json::object();
        entry["role"] = message.role;
        entry["content"] = message.content;
        list.push_back(std::move(entry));
    }
    body["messages"] = std::move(list);
    if (parameters.is_object())
        for (const auto& [name, value] : parameters.items())
            body[name] = value;
    // Texts the service sent back or the user typed may hold invalid UTF-8;
    // replace it rather than fail.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

ChatResult ChatClient::complete(const std::string& model, const std::vector<ChatMessage>& messages,
                                const ordered_json& parameters) const
{
    ChatResult result;
    if (api_key_.empty()) {
        result.error = "no chat key is configured (CHAT_GPT_KEY is not set)";
        return result;
    }
    // A line break in the key would end the header early and start another.
    if (api_key_.find_first_of("\r\n") != std::string::npos) {
        result.error = "the chat key holds a line break";
        return result;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    request.body = request_body(model, messages, parameters);
    request.timeout_ms = timeout_ms_;
    request.carries_credentials = true;
    const HttpResponse response = HttpClient::send(request);
    if (!response.transport_ok()) {
        result.error = redact(response.error);
        return result;
    }
    if (!response.ok()) {
        const std::string message = service_error_message(response.body);
        result.error = redact("HTTP " + std::to_string(response.status) + (message.empty() ? "" : ": " + message));
        return result;
    }
    return read_answer(response.body);
}

ChatResult ChatClient::read_answer(const std::string& body) const
{
    ChatResult result;
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        result.error = "the chat service's answer is not a JSON object";
        return result;
    }
    const auto choices = parsed.find("choices");
    if (choices == parsed.end() || !choices->is_array() || choices->empty()) {
        result.error = "the chat service's answer has no choices";
        return result;
    }
    const json& first = (*choices)[0];
    const auto message = first.is_object() ? first.find("message") : first.end();
    if (!first.is_object() || message == first.end() || !message->is_object()) {
        result.error = "the chat service's answer has no message in its first choice";
        return result;
    }
    const auto content = message->find("content");
    if (content != message->end() && content->is_string()) {
        result.content = content->get<std::string>();
        return result;
    }
    const auto refusal = message->find("refusal");
    if (refusal != message->end() && refusal->is_string()) {
        result.error = redact("the model refused: " + refusal->get<std::string>());
        return result;
    }
    result.error = "the chat service's answer has no text content";
    return result;
}

// A service may quote the key it was given in its error text; no key reaches
// a log line from here.
std::string ChatClient::redact(std::string text) const
{
    if (api_key_.empty())
        return text;
    for (auto at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at + 3))
        text.replace(at, api_key_.size(), "***");
    return text;
}
