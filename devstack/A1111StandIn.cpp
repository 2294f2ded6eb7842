#include "A1111StandIn.h"

#include "Base64.h"
#include "PicturePainter.h"

using nlohmann::json;

namespace {

constexpr size_t kReceivedKept = 1000;

// The web UI validates its body with pydantic: a member of the wrong type
// fails the whole request.
StubAnswer validation_error(const std::string& member, const std::string& message, const std::string& type)
{
    const json detail = {{"detail", json::array({{{"loc", json::array({"body", member})}, {"msg", message}, {"type", type}}})}};
    return StubAnswer::json(detail.dump(), 422);
}

StubAnswer server_error(const std::string& error, const std::string& errors)
{
    return StubAnswer::json(json{{"error", error}, {"detail", ""}, {"body", ""}, {"errors", errors}}.dump(), 500);
}

// Where the request has the member, it must be of this kind.
bool wrong_kind(const json& body, const char* member, bool (json::*kind)() const noexcept)
{
    const auto it = body.find(member);
    return it != body.end() && !((*it).*kind)();
}

int whole(const json& body, const char* member, int fallback, int low, int high)
{
    const auto it = body.find(member);
    const long long value = it != body.end() && it->is_number_integer() ? it->get<long long>() : fallback;
    return static_cast<int>(std::max<long long>(low, std::min<long long>(high, value)));
}

} // namespace

A1111StandIn::A1111StandIn(int port) : server_(port)
{
    server_.route("POST", kPath, [this](const RecordedRequest& request) { return txt2img(request); });
}

void A1111StandIn::require_login(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    login_ = "Basic " + base64_encoded(user + ":" + password);
}

std::vector<json> A1111StandIn::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_.begin(), received_.end()};
}

StubAnswer A1111StandIn::txt2img(const RecordedRequest& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!login_.empty() && request.header("Authorization") != login_) {
            StubAnswer refused = StubAnswer::json(R"({"detail":"Incorrect username or password"})", 401);
            refused.headers.emplace_back("WWW-Authenticate", "Basic");
            return refused;
        }
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return StubAnswer::json(
            json{{"detail", json::array({{{"loc", json::array({"body", 0})}, {"msg", "Expecting value"}, {"type", "value_error.jsondecode"}}})}}
                .dump(),
            422);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(body);
        if (received_.size() > kReceivedKept)
            received_.pop_front();
    }
    for (const char* member : {"prompt", "negative_prompt", "sampler_name"})
        if (wrong_kind(body, member, &json::is_string))
            return validation_error(member, "str type expected", "type_error.str");
    for (const char* member : {"width", "height", "steps", "batch_size", "n_iter", "seed"})
        if (wrong_kind(body, member, &json::is_number_integer))
            return validation_error(member, "value is not a valid integer", "type_error.integer");
    if (wrong_kind(body, "cfg_scale", &json::is_number))
        return validation_error("cfg_scale", "value is not a valid float", "type_error.float");

    const auto [fault, latency_ms, expected_key] = faults_.draw();
    (void)expected_key;
    if (fault) {
        switch (fault->fault) {
        case Fault::Validation:
            return validation_error("steps", "ensure this value is less than or equal to 150", "value_error.number.not_le");
        case Fault::ServerError:
            return server_error("OutOfMemoryError", "CUDA out of memory. Tried to allocate 2.00 GiB");
        case Fault::NotJson:
            return StubAnswer::text("<html><body>Internal Server Error</body></html>");
        case Fault::NoImages:
            return StubAnswer::json(R"({"images":[],"parameters":{},"info":"{}"})");
        case Fault::NotAPicture:
            return StubAnswer::json(json{{"images", json::array({base64_encoded("no picture here")})}, {"parameters", body}, {"info", "{}"}}.dump());
        case Fault::Oversized: {
            const size_t bytes = fault->value > 0 ? static_cast<size_t>(fault->value) : size_t(48) << 20;
            return StubAnswer::json(R"({"images":[")" + std::string(bytes / 4 * 4, 'A') + R"("],"parameters":{},"info":"{}"})");
        }
        case Fault::Delay:
            break;
        }
    }

    const std::string prompt = body.value("prompt", std::string());
    const int width = whole(body, "width", 512, 64, PicturePainter::kMaxSide);
    const int height = whole(body, "height", 512, 64, PicturePainter::kMaxSide);
    const int steps = whole(body, "steps", 50, 1, 150);
    const int count = whole(body, "batch_size", 1, 1, 8) * whole(body, "n_iter", 1, 1, 8);
    const std::string png = PicturePainter::paint_png(prompt, PicturePainter::look_for("", steps), width, height);
    json images = json::array();
    for (int i = 0; i < count; ++i)
        images.push_back(base64_encoded(png));
    const json info = {{"prompt", prompt},
                       {"negative_prompt", body.value("negative_prompt", std::string())},
                       {"width", width},
                       {"height", height},
                       {"steps", steps},
                       {"cfg_scale", body.value("cfg_scale", 7.0)},
                       {"seed", body.value("seed", -1)},
                       {"sd_model_name", "v1-5-pruned-emaonly"}};
    StubAnswer answer = StubAnswer::json(json{{"images", images}, {"parameters", body}, {"info", info.dump()}}
                                             .dump(-1, ' ', false, json::error_handler_t::replace));
    const int delay_ms = latency_ms + (fault && fault->fault == Fault::Delay ? fault->value : 0);
    return delay_ms > 0 ? StubAnswer::delayed(delay_ms, std::move(answer)) : answer;
}
