#include "Text2ImgStandIn.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <regex>

namespace {

std::uint32_t crc32(const std::string& data)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put_chunk(std::string& out, const std::string& type, const std::string& data)
{
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    out += typed;
    put_u32(out, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw)
{
    std::string out("\x78\x01", 2);
    size_t at = 0;
    do {
        const size_t length = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + length >= raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>((length >> 8) & 0xFF);
        out += static_cast<char>(~length & 0xFF);
        out += static_cast<char>((~length >> 8) & 0xFF);
        out.append(raw, at, length);
        at += length;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(out, (b << 16) | a);
    return out;
}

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
    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw += '\0'; // filter: none
        for (int x = 0; x < width; ++x) {
            raw += static_cast<char>(r);
            raw += static_cast<char>(g);
            raw += static_cast<char>(b);
        }
    }
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    return png;
}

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
        int id = 0;
        std::string address;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_id_++;
            address = server_.base_url() + "/images/" + std::to_string(id) + ".png";
            if (!fault)
                issued_.push_back(address);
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
                           {"W", body.value("width", 0)},
                           {"H", body.value("height", 0)}};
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
        nlohmann::ordered_json answer;
        answer["status"] = "success";
        answer["output"] = nlohmann::ordered_json::array({server_.base_url() + "/images/1.png"});
        answer["meta"] = {{"prompt", std::string(bytes, 'a')}};
        return StubAnswer::json(answer.dump());
    }
    }
    return success;
}

StubAnswer Text2ImgStandIn::answer_picture(const RecordedRequest& request)
{
    static const std::regex number(R"(/images/(\d+)\.png)");
    std::smatch match;
    if (!std::regex_match(request.path, match, number))
        return StubAnswer::json(json_error("not found"), 404);
    const unsigned seed = static_cast<unsigned>(std::stoul(match[1].str()) % 100000);
    StubAnswer answer;
    answer.body = png_picture(64, 45, seed);
    answer.content_type = "image/png";
    return answer;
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

size_t Text2ImgStandIn::generation_count() const
{
    return server_.count("POST", kPath);
}

std::vector<std::string> Text2ImgStandIn::issued_addresses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_;
}

void Text2ImgStandIn::clear_requests()
{
    server_.clear_requests();
}
