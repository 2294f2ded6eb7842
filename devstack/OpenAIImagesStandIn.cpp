#include "OpenAIImagesStandIn.h"

#include "Base64.h"
#include "PicturePainter.h"

#include <ctime>
#include <regex>
#include <set>

using nlohmann::json;

namespace {

constexpr size_t kReceivedKept = 1000;
constexpr size_t kFilesKept = 32;

StubAnswer error_answer(int status, const std::string& message, const std::string& type, const json& param,
                        const json& code)
{
    return StubAnswer::json(json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}}.dump(),
                            status);
}

const std::set<std::string>& sizes_of(const std::string& model)
{
    static const std::set<std::string> dalle2 = {"256x256", "512x512", "1024x1024"};
    static const std::set<std::string> dalle3 = {"1024x1024", "1792x1024", "1024x1792"};
    static const std::set<std::string> gpt_image = {"1024x1024", "1536x1024", "1024x1536", "auto"};
    if (model == "dall-e-3")
        return dalle3;
    if (model.rfind("gpt-image", 0) == 0)
        return gpt_image;
    return dalle2;
}

bool parse_size(const std::string& size, int& width, int& height)
{
    static const std::regex pattern(R"((\d{2,4})x(\d{2,4}))");
    std::smatch match;
    if (size == "auto") {
        width = height = 1024;
        return true;
    }
    if (!std::regex_match(size, match, pattern))
        return false;
    width = std::stoi(match[1].str());
    height = std::stoi(match[2].str());
    return true;
}

} // namespace

OpenAIImagesStandIn::OpenAIImagesStandIn(int port) : server_(port)
{
    server_.route("POST", kPath, [this](const RecordedRequest& request) { return generate(request); });
    server_.route("GET", R"(/files/\d{1,9}\.png)", [this](const RecordedRequest& request) { return file(request); });
}

std::vector<OpenAIImagesStandIn::Received> OpenAIImagesStandIn::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_.begin(), received_.end()};
}

StubAnswer OpenAIImagesStandIn::generate(const RecordedRequest& request)
{
    const json body = json::parse(request.body, nullptr, false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({body.is_discarded() ? json() : body, request.header("Authorization")});
        if (received_.size() > kReceivedKept)
            received_.pop_front();
    }
    const auto [fault, latency_ms, expected_key] = faults_.draw();

    // The service's own checks come first.
    if (expected_key && request.header("Authorization") != "Bearer " + *expected_key)
        return error_answer(401,
                            request.header("Authorization").empty()
                                ? "You didn't provide an API key."
                                : "Incorrect API key provided. You can find your API key at https://platform.openai.com/account/api-keys.",
                            "invalid_request_error", nullptr, "invalid_api_key");
    if (body.is_discarded() || !body.is_object())
        return error_answer(400, "We could not parse the JSON body of your request.", "invalid_request_error", nullptr,
                            nullptr);
    if (!body.contains("prompt") || !body["prompt"].is_string() || body["prompt"].get<std::string>().empty())
        return error_answer(400, "Missing required parameter: 'prompt'.", "invalid_request_error", "prompt",
                            "missing_required_parameter");
    const std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "dall-e-2";
    const bool gpt_image = model.rfind("gpt-image", 0) == 0;
    if (gpt_image && body.contains("response_format"))
        return error_answer(400, "Unknown parameter: 'response_format'.", "invalid_request_error", "response_format",
                            "unknown_parameter");
    const std::string size = body.contains("size") && body["size"].is_string() ? body["size"].get<std::string>() : "1024x1024";
    int width = 0;
    int height = 0;
    if (!sizes_of(model).count(size) || !parse_size(size, width, height))
        return error_answer(400, "Invalid value: '" + size + "'. Supported values are the sizes of " + model + ".",
                            "invalid_request_error", "size", "invalid_value");
    const std::string format = gpt_image ? "b64_json" : body.value("response_format", std::string("url"));
    if (format != "url" && format != "b64_json")
        return error_answer(400, "Invalid value: '" + format + "'. Supported values are: 'url' and 'b64_json'.",
                            "invalid_request_error", "response_format", "invalid_value");

    bool url_only = false;
    if (fault) {
        switch (fault->fault) {
        case Fault::Status: {
            const int status = fault->value > 0 ? fault->value : 500;
            if (status == 429)
                return error_answer(429, "Rate limit exceeded for images per minute. Please try again later.", "requests",
                                    nullptr, "rate_limit_exceeded");
            return error_answer(status, "The server had an error while processing your request. Sorry about that!",
                                "server_error", nullptr, nullptr);
        }
        case Fault::ContentPolicy:
            return error_answer(400, "Your request was rejected as a result of our safety system.",
                                "invalid_request_error", nullptr, "content_policy_violation");
        case Fault::NotJson:
            return StubAnswer::text("<html><body>502 Bad Gateway</body></html>");
        case Fault::EmptyData:
            return StubAnswer::json(json{{"created", static_cast<long long>(std::time(nullptr))}, {"data", json::array()}}.dump());
        case Fault::Oversized: {
            const size_t bytes = fault->value > 0 ? static_cast<size_t>(fault->value) : size_t(48) << 20;
            return StubAnswer::json(R"({"created":1,"data":[{"b64_json":")" + std::string(bytes / 4 * 4, 'A') + R"("}]})");
        }
        case Fault::UrlOnly:
            url_only = true;
            break;
        case Fault::Delay:
            break;
        }
    }

    const std::string prompt = body["prompt"].get<std::string>();
    const std::string png = PicturePainter::paint_png(prompt, PicturePainter::look_for(model, 0), width, height);
    json picture = {{"revised_prompt", prompt}};
    if (format == "url" || url_only) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = next_file_++;
        files_[id] = png;
        while (files_.size() > kFilesKept)
            files_.erase(files_.begin());
        picture["url"] = server_.base_url() + "/files/" + std::to_string(id) + ".png";
    } else {
        picture["b64_json"] = base64_encoded(png);
    }
    StubAnswer answer = StubAnswer::json(json{{"created", static_cast<long long>(std::time(nullptr))}, {"data", json::array({picture})}}
                                             .dump(-1, ' ', false, json::error_handler_t::replace));
    const int delay_ms = latency_ms + (fault && fault->fault == Fault::Delay ? fault->value : 0);
    return delay_ms > 0 ? StubAnswer::delayed(delay_ms, std::move(answer)) : answer;
}

StubAnswer OpenAIImagesStandIn::file(const RecordedRequest& request)
{
    const int id = std::atoi(request.path.c_str() + std::string("/files/").size());
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(id);
    if (it == files_.end())
        return StubAnswer::text("Not found", 404);
    StubAnswer answer;
    answer.body = it->second;
    answer.content_type = "image/png";
    return answer;
}
