#include "PictureGateway.h"

#include "Base64.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int kConnectTimeoutS = 10;
constexpr int kWriteTimeoutS = 30;
constexpr size_t kMessageChars = 300;
constexpr size_t kPromptsKept = 100;

// An http or https address split for the HTTP client: scheme, host and port;
// the path; the user and password of an address such as
// http://user:secret@127.0.0.1:7860 (the web UI started with --api-auth).
struct Address {
    std::string origin;
    std::string path;
    std::string user;
    std::string password;
};

std::optional<Address> split_url(const std::string& url)
{
    static const std::regex pattern(R"((https?)://(?:([^:@/]*)(?::([^@/]*))?@)?([^/?#]+)([^#]*))");
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
        return std::nullopt;
    Address out;
    out.origin = match[1].str() + "://" + match[4].str();
    out.user = match[2].str();
    out.password = match[3].str();
    out.path = match[5].str().empty() ? "/" : match[5].str();
    return out;
}

struct Fetched {
    int status = 0;
    std::string body;
    std::string error;   // when no answer came
    bool timed_out = false;
    bool too_big = false;
};

Fetched exchange(const std::string& method, const std::string& url, const std::string& body,
                 const httplib::Headers& headers, int timeout_ms, size_t cap)
{
    Fetched out;
    const std::optional<Address> address = split_url(url);
    if (!address) {
        out.error = "the address is not an http or https address";
        return out;
    }
    httplib::Client client(address->origin);
    if (!client.is_valid()) {
        out.error = "the address cannot be used";
        return out;
    }
    client.set_connection_timeout(kConnectTimeoutS, 0);
    client.set_read_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    client.set_write_timeout(kWriteTimeoutS, 0);
    if (!address->user.empty())
        client.set_basic_auth(address->user, address->password);

    httplib::Request request;
    request.method = method;
    request.path = address->path;
    request.headers = headers;
    if (!body.empty()) {
        request.body = body;
        request.headers.emplace("Content-Type", "application/json");
    }
    request.content_receiver = [&out, cap](const char* data, size_t length, uint64_t, uint64_t) {
        if (out.body.size() + length > cap) {
            out.too_big = true;
            return false;
        }
        out.body.append(data, length);
        return true;
    };
    const auto started = std::chrono::steady_clock::now();
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool answered = client.send(request, response, error);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (answered && !out.too_big) {
        out.status = response.status;
        return out;
    }
    out.timed_out = !out.too_big && waited >= timeout_ms - 50;
    out.error = httplib::to_string(error);
    return out;
}

// The failure text of an engine's error answer: the OpenAI form
// {"error": {"message"}}, the web UI's {"detail": ...} or {"errors": ...}.
std::string engine_message(const std::string& body)
{
    const json parsed = json::parse(body, nullptr, false);
    std::string message;
    auto text_of = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
    if (parsed.is_object()) {
        const json error = parsed.contains("error") ? parsed["error"] : json();
        const json detail = parsed.contains("detail") ? parsed["detail"] : json();
        if (error.is_object() && error.contains("message"))
            message = text_of(error["message"]);
        if (message.empty())
            message = text_of(detail);
        if (message.empty() && detail.is_array() && !detail.empty() && detail[0].is_object() && detail[0].contains("msg"))
            message = text_of(detail[0]["msg"]) + (detail[0].contains("loc") ? " (" + detail[0]["loc"].dump() + ")" : "");
        if (message.empty() && parsed.contains("errors"))
            message = text_of(parsed["errors"]);
        if (message.empty())
            message = text_of(error);
    }
    if (message.size() > kMessageChars)
        message = message.substr(0, kMessageChars) + "...";
    return message;
}

// The status and message to pass on for an exchange that gave no usable
// answer; nothing when the answer may be read.
std::optional<std::pair<int, std::string>> unusable(const Fetched& fetched, size_t cap, int timeout_ms)
{
    if (fetched.too_big)
        return std::make_pair(502, "the picture engine's answer is larger than " + std::to_string(cap >> 20) + " MiB");
    if (fetched.timed_out)
        return std::make_pair(504, "the picture engine did not answer within " + std::to_string(timeout_ms / 1000) + " s");
    if (fetched.status == 0)
        return std::make_pair(502, "the picture engine does not answer (" + fetched.error + ")");
    if (fetched.status >= 400) {
        const std::string message = engine_message(fetched.body);
        return std::make_pair(fetched.status, message.empty() ? "the picture engine answered with status " +
                                                                    std::to_string(fetched.status)
                                                              : message);
    }
    return std::nullopt;
}

StubAnswer failure(int status, const std::string& message)
{
    return StubAnswer::json(ordered_json{{"status", "error"}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace),
                            status);
}

int whole_member(const json& body, const char* name, int fallback, int low, int high)
{
    const auto it = body.find(name);
    if (it == body.end() || !it->is_number())
        return fallback;
    const double value = it->get<double>();
    return value >= low && value <= high ? static_cast<int>(value) : fallback;
}

std::string content_type_of(const std::string& extension)
{
    if (extension == "jpg")
        return "image/jpeg";
    if (extension == "webp")
        return "image/webp";
    return "image/png";
}

} // namespace

PictureGateway::PictureGateway(Options options, int port) : options_(std::move(options)), server_(port)
{
    load_kept();
    server_.route("POST", kPath, [this](const RecordedRequest& request) { return generate(request); });
    server_.route("GET", R"(/images/\d{1,12}\.(png|jpg|webp))",
                  [this](const RecordedRequest& request) { return picture(request); });
}

const char* PictureGateway::name_of(Engine engine)
{
    return engine == Engine::A1111 ? "AUTOMATIC1111 web UI" : "OpenAI Images API";
}

std::string PictureGateway::endpoint(Engine engine, const std::string& engine_url)
{
    std::string base = engine_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (engine == Engine::A1111)
        return base + "/sdapi/v1/txt2img";
    const bool ends_in_version = base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0;
    return base + (ends_in_version ? "" : "/v1") + "/images/generations";
}

std::vector<std::string> PictureGateway::prompts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {prompts_.begin(), prompts_.end()};
}

std::string PictureGateway::without_key(std::string message) const
{
    const std::string& key = options_.engine_key;
    if (key.size() >= 4)
        for (size_t at = message.find(key); at != std::string::npos; at = message.find(key, at))
            message.replace(at, key.size(), "***");
    return message;
}

StubAnswer PictureGateway::generate(const RecordedRequest& request)
{
    ++generations_;
    const json body = json::parse(request.body, nullptr, false);
    // As the service does: a request it cannot use is answered 200 with an error.
    if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string())
        return failure(200, "Invalid request body");
    if (options_.expected_key && !(body.contains("key") && body["key"] == *options_.expected_key))
        return failure(200, "Invalid Api Key");

    Order order;
    order.prompt = body["prompt"].get<std::string>();
    if (body.contains("negative_prompt") && body["negative_prompt"].is_string())
        order.negative_prompt = body["negative_prompt"].get<std::string>();
    order.width = whole_member(body, "width", order.width, 64, 2048);
    order.height = whole_member(body, "height", order.height, 64, 2048);
    order.steps = whole_member(body, "num_inference_steps", order.steps, 1, 150);
    if (body.contains("guidance_scale") && body["guidance_scale"].is_number())
        order.guidance = body["guidance_scale"].get<double>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prompts_.push_back(order.prompt);
        if (prompts_.size() > kPromptsKept)
            prompts_.pop_front();
    }

    const auto started = std::chrono::steady_clock::now();
    const Painted painted = options_.engine == Engine::A1111 ? ask_a1111(order) : ask_openai(order);
    if (painted.picture.empty())
        return failure(painted.status, without_key(painted.message));
    const std::optional<std::string> extension = picture_kind(painted.picture);
    if (!extension)
        return failure(502, "the picture engine's answer holds no PNG, JPEG or WebP picture");
    const std::string address = keep(painted.picture, *extension);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ordered_json success;
    success["status"] = "success";
    success["generationTime"] = std::round(seconds * 100) / 100;
    success["id"] = std::stoll(address.substr(address.rfind('/') + 1));
    success["output"] = ordered_json::array({address});
    success["meta"] = {{"prompt", order.prompt}, {"W", order.width}, {"H", order.height}, {"engine", name_of(options_.engine)}};
    return StubAnswer::json(success.dump(-1, ' ', false, json::error_handler_t::replace));
}

PictureGateway::Painted PictureGateway::ask_a1111(const Order& order) const
{
    ordered_json request;
    request["prompt"] = order.prompt;
    request["negative_prompt"] = order.negative_prompt;
    request["width"] = order.width;
    request["height"] = order.height;
    request["steps"] = order.steps;
    request["cfg_scale"] = order.guidance;
    request["batch_size"] = 1;
    request["n_iter"] = 1;
    request["send_images"] = true;
    request["save_images"] = false;
    const Fetched answer =
        exchange("POST", endpoint(Engine::A1111, options_.engine_url),
                 request.dump(-1, ' ', false, json::error_handler_t::replace), {}, options_.engine_timeout_ms,
                 options_.max_answer_bytes);

    Painted out;
    if (const auto failed = unusable(answer, options_.max_answer_bytes, options_.engine_timeout_ms))
        return Painted::failed(failed->first, failed->second);
    const json parsed = json::parse(answer.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("images") || !parsed["images"].is_array() || parsed["images"].empty() ||
        !parsed["images"][0].is_string())
        return Painted::failed(502, "the picture engine's answer holds no picture");
    const std::optional<std::string> picture = base64_decoded(parsed["images"][0].get<std::string>());
    if (!picture || picture->empty())
        return Painted::failed(502, "the picture engine's picture is not base64");
    out.picture = *picture;
    return out;
}

PictureGateway::Painted PictureGateway::ask_openai(const Order& order) const
{
    ordered_json request;
    if (!options_.model.empty())
        request["model"] = options_.model;
    request["prompt"] = order.prompt;
    request["n"] = 1;
    // The one size every model of the API makes.
    request["size"] = "1024x1024";
    // These models always answer with base64 and refuse the parameter.
    if (options_.model.rfind("gpt-image", 0) != 0)
        request["response_format"] = "b64_json";
    httplib::Headers headers;
    if (!options_.engine_key.empty())
        headers.emplace("Authorization", "Bearer " + options_.engine_key);
    const Fetched answer =
        exchange("POST", endpoint(Engine::OpenAIImages, options_.engine_url),
                 request.dump(-1, ' ', false, json::error_handler_t::replace), headers, options_.engine_timeout_ms,
                 options_.max_answer_bytes);

    Painted out;
    if (const auto failed = unusable(answer, options_.max_answer_bytes, options_.engine_timeout_ms))
        return Painted::failed(failed->first, failed->second);
    const json parsed = json::parse(answer.body, nullptr, false);
    const json first = parsed.is_object() && parsed.contains("data") && parsed["data"].is_array() && !parsed["data"].empty()
                           ? parsed["data"][0]
                           : json();
    if (first.is_object() && first.contains("b64_json") && first["b64_json"].is_string()) {
        const std::optional<std::string> picture = base64_decoded(first["b64_json"].get<std::string>());
        if (!picture || picture->empty())
            return Painted::failed(502, "the picture engine's picture is not base64");
        out.picture = *picture;
        return out;
    }
    if (first.is_object() && first.contains("url") && first["url"].is_string()) {
        const Fetched fetched = exchange("GET", first["url"].get<std::string>(), "", {}, options_.engine_timeout_ms,
                                         options_.max_answer_bytes);
        if (const auto failed = unusable(fetched, options_.max_answer_bytes, options_.engine_timeout_ms))
            return Painted::failed(failed->first, failed->second);
        out.picture = fetched.body;
        return out;
    }
    return Painted::failed(502, "the picture engine's answer holds no picture");
}

std::optional<std::string> PictureGateway::picture_kind(const std::string& bytes)
{
    if (bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return "png";
    if (bytes.size() > 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0)
        return "jpg";
    if (bytes.size() > 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0)
        return "webp";
    return std::nullopt;
}

void PictureGateway::load_kept()
{
    std::error_code ec;
    fs::create_directories(options_.pictures_dir, ec);
    static const std::regex name(R"((\d{1,12})\.(png|jpg|webp))");
    std::vector<Kept> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(options_.pictures_dir, ec)) {
        std::smatch match;
        const std::string file = entry.path().filename().string();
        if (entry.is_regular_file(ec) && std::regex_match(file, match, name))
            found.push_back({std::stoll(match[1].str()), entry.path().string(), static_cast<size_t>(entry.file_size(ec))});
    }
    std::sort(found.begin(), found.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Kept& picture : found) {
        kept_.push_back(picture);
        kept_bytes_ += picture.bytes;
        next_id_ = picture.id + 1;
    }
}

std::string PictureGateway::keep(const std::string& picture, const std::string& extension)
{
    long long id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
    }
    const std::string file = std::to_string(id) + "." + extension;
    const std::string path = options_.pictures_dir + "/" + file;
    {
        std::ofstream(path + ".part", std::ios::binary | std::ios::trunc) << picture;
        std::error_code ec;
        fs::rename(path + ".part", path, ec);
    }
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back({id, path, picture.size()});
        kept_bytes_ += picture.size();
        while (kept_bytes_ > options_.kept_bytes && kept_.size() > 1) {
            kept_bytes_ -= kept_.front().bytes;
            removed.push_back(kept_.front().path);
            kept_.pop_front();
        }
    }
    std::error_code ec;
    for (const std::string& old : removed)
        fs::remove(old, ec);
    return base_url() + "/images/" + file;
}

StubAnswer PictureGateway::picture(const RecordedRequest& request)
{
    const std::string file = request.path.substr(request.path.rfind('/') + 1);
    std::ifstream in(options_.pictures_dir + "/" + file, std::ios::binary);
    if (!in)
        return failure(404, "not found");
    std::stringstream bytes;
    bytes << in.rdbuf();
    ++served_;
    StubAnswer answer;
    answer.body = bytes.str();
    answer.content_type = content_type_of(file.substr(file.rfind('.') + 1));
    return answer;
}
