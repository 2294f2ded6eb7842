#include "Text2ImgStandIn.h"

#include "PngWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

namespace {

std::string json_error(const std::string& message)
{
    return nlohmann::json{{"status", "error"}, {"message", message}}.dump();
}

} // namespace

std::string Text2ImgStandIn::png_picture(int width, int height, unsigned seed)
{
    const unsigned char r = static_cast<unsigned char>(40 + (seed * 67) % 200);
    const unsigned char g = static_cast<unsigned char>(40 + (seed * 131) % 200);
    const unsigned char b = static_cast<unsigned char>(40 + (seed * 29) % 200);
    std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return PngWriter::encode_rgb(width, height, rgb);
}

namespace {

// A whole number member within 1 .. max, else `fallback`.
int size_member(const nlohmann::json& body, const char* name, int fallback)
{
    const auto it = body.find(name);
    if (it == body.end() || !it->is_number_integer())
        return fallback;
    const long long value = it->get<long long>();
    return value >= 1 && value <= PicturePainter::kMaxSide ? static_cast<int>(value) : fallback;
}

Text2ImgStandIn::Order order_from(const nlohmann::json& body)
{
    Text2ImgStandIn::Order order;
    order.prompt = body["prompt"].get<std::string>();
    const std::string model = body.contains("model_id") && body["model_id"].is_string() ? body["model_id"].get<std::string>() : "";
    const auto steps = body.find("num_inference_steps");
    order.look = PicturePainter::look_for(model, steps != body.end() && steps->is_number_integer() ? steps->get<int>() : 0);
    order.width = size_member(body, "width", order.width);
    order.height = size_member(body, "height", order.height);
    return order;
}

} // namespace

Text2ImgStandIn::Text2ImgStandIn(int port) : server_(port)
{
    server_.route("POST", kPath, [this](const RecordedRequest& request) { return answer_generation(request); });
    server_.route("GET", R"(/images/(\d+)\.png)",
                  [this](const RecordedRequest& request) { return answer_picture(request); });
}

StubAnswer Text2ImgStandIn::answer_generation(const RecordedRequest& request)
{
    const auto [fault, latency_ms, expected_key] = faults_.draw();

    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    StubAnswer answer;
    if (body.is_discarded() || !body.is_object() || !body.contains("prompt") || !body["prompt"].is_string()) {
        answer = StubAnswer::json(json_error("Invalid request body"));
    } else if (expected_key && !(body.contains("key") && body["key"].is_string() && body["key"] == *expected_key)) {
        answer = StubAnswer::json(json_error("Invalid Api Key"));
    } else {
        const Order order = order_from(body);
        int id = 0;
        std::string address;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_id_++;
            address = server_.base_url() + "/images/" + std::to_string(id) + ".png";
            if (!fault) {
                issued_.push_back(address);
                if (issued_.size() > kOrdersKept * 8)
                    issued_.pop_front();
                orders_[id] = order;
                while (orders_.size() > kOrdersKept)
                    orders_.erase(orders_.begin());
            }
        }
        nlohmann::ordered_json success;
        success["status"] = "success";
        success["generationTime"] = latency_ms / 1000.0;
        success["id"] = id;
        success["output"] = nlohmann::ordered_json::array({address});
        success["meta"] = {{"model_id", body.value("model_id", nlohmann::json()).is_string()
                                            ? body["model_id"].get<std::string>()
                                            : std::string()},
                           {"prompt", body["prompt"].get<std::string>()},
                           {"W", order.width},
                           {"H", order.height}};
        answer = StubAnswer::json(success.dump());
    }

    if (fault)
        answer = answer_fault(*fault, answer);
    // With the charset named, the HTTP library leaves the body uncompressed
    // (it would otherwise brotli-compress every answer, at a cost of
    // milliseconds that the service itself does not have).
    if (answer.content_type == "application/json")
        answer.content_type = "application/json; charset=utf-8";
    if (latency_ms > 0)
        answer.delay_ms += latency_ms;
    return answer;
}

StubAnswer Text2ImgStandIn::answer_fault(const FaultSpec& fault, StubAnswer success)
{
    switch (fault.fault) {
    case Fault::Status: {
        const int status = fault.value > 0 ? fault.value : 500;
        return StubAnswer::json(json_error("Server error"), status);
    }
    case Fault::NotJson:
        return StubAnswer::text("<html><body>Bad Gateway</body></html>");
    case Fault::OutputMissing:
        return StubAnswer::json(json_error("Model is currently unavailable"));
    case Fault::OutputEmpty:
        return StubAnswer::json(R"({"status":"processing","tip":"Your image is processing in background","output":[]})");
    case Fault::Delay:
        return StubAnswer::delayed(fault.value, std::move(success));
    case Fault::Drop:
        return StubAnswer::dropped();
    case Fault::WrongTypes:
        return StubAnswer::json(R"({"status":200,"output":"http://127.0.0.1:9/images/1.png","id":"one"})");
    case Fault::EmptyBody:
        return StubAnswer::json("");
    case Fault::Oversized: {
        // A success whose meta alone is bigger than any answer a client should take in.
        const size_t bytes = fault.value > 0 ? static_cast<size_t>(fault.value) : size_t(48) << 20;
        // Written as text: the JSON writer takes seconds over a body this large
        // in a sanitizer build.
        const std::string output = nlohmann::json::array({server_.base_url() + "/images/1.png"}).dump();
        return StubAnswer::json(R"({"status":"success","output":)" + output + R"(,"meta":{"prompt":")" +
                                std::string(bytes, 'a') + R"("}})");
    }
    }
    return success;
}

StubAnswer Text2ImgStandIn::answer_picture(const RecordedRequest& request)
{
    static const std::regex number(R"(/images/(\d{1,9})\.png)");
    std::smatch match;
    if (!std::regex_match(request.path, match, number))
        return StubAnswer::json(json_error("not found"), 404);
    const int id = std::stoi(match[1].str());
    StubAnswer answer;
    ++served_;
    const std::optional<Order> order = order_of(id);
    answer.body = order ? picture_for(id, *order) : png_picture(64, 45, static_cast<unsigned>(id % 100000));
    answer.content_type = "image/png";
    return answer;
}

std::optional<Text2ImgStandIn::Order> Text2ImgStandIn::order_of(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = orders_.find(id);
    if (it == orders_.end())
        return std::nullopt;
    return it->second;
}

// Paints outside the lock, so that several fetches paint side by side.
std::string Text2ImgStandIn::picture_for(int id, const Order& order)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [painted_id, png] : painted_)
            if (painted_id == id)
                return png;
    }
    std::string png = PicturePainter::paint_png(order.prompt, order.look, order.width, order.height);
    std::lock_guard<std::mutex> lock(mutex_);
    painted_.emplace_back(id, png);
    if (painted_.size() > kPicturesCached)
        painted_.pop_front();
    return png;
}

std::vector<RecordedRequest> Text2ImgStandIn::generation_requests() const
{
    return server_.requests("POST", kPath);
}

std::vector<std::string> Text2ImgStandIn::received_bodies() const
{
    std::vector<std::string> bodies;
    for (const auto& request : generation_requests())
        bodies.push_back(request.body);
    return bodies;
}

size_t Text2ImgStandIn::generation_count() const { return server_.count("POST", kPath); }

std::vector<std::string> Text2ImgStandIn::issued_addresses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {issued_.begin(), issued_.end()};
}

void Text2ImgStandIn::clear_requests()
{
    server_.clear_requests();
}
