#include "Handlers/GenerationHandler.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/ThreadEntry.h"

#include <algorithm>
#include <cmath>
#include <vector>

const std::string GenerationHandler::kBaseNegativePrompt =
    "Visible text, Characters, Words, Duplicated elements, Floating objects, Disfigured features, Extra appendages, "
    "Unrealistic proportions, blurry, distorted anatomy, watermark, logo, grain, pixelation, inconsistent lighting, "
    "shadows, flat shading, compression artifacts, oversaturated colors";

struct GenerationHandler::StyleSettings {
    std::string name;
    std::string model_id;
    int steps;
    nlohmann::json guidance; // an integer or a float, as it is written on the wire
    std::string negative_addition;
};

// The table sits in a function so that it is built on first use, after the
// JSON library's own statics.
namespace {

const std::vector<GenerationHandler::StyleSettings>& style_table()
{
    static const std::vector<GenerationHandler::StyleSettings> table{
        {"AI", "dreamlike-diffusion", 24, 7,
         ", realistic face, photo artifacts, extra limbs, floating body parts, distorted symmetry"},
        {"Cartoon", "dreamshaper-v8", 25, 9,
         ", grayscale, high contrast, shadows, dull colors, low detail, photo elements"},
        {"Psychedelic", "redream", 24, 6.8,
         ", flat colors, realism, dull background, low color variation, sharp lines"},
        {"Anime", "anything-v5", 26, 6.5, ", western cartoon, distorted anatomy, grayscale, photo artifacts"},
        {"Realistic", "absolutereality-v181", 28, 7.5, ", cartoon, drawing, overexposed, underexposed"},
        {"Sad", "drood-ghostmix", 25, 8.2,
         ", bright colors, happy expressions, joyful background, vibrant lighting"},
        {"Happy", "protovision-xl", 24, 8.0, ", sad face, darkness, gloomy sky, muted tones, grayscale"},
        {"Dreamy", "dreamshaper-v8", 28, 7, ", sharp lines, harsh light, photo realism, logic"},
        {"Fantasy", "perfect-world-v6", 30, 8.5, ", modern setting, photorealism, flat background, logos"},
        {"Surreal", "colorfulsurrealismai", 28, 5.5,
         ", photo clarity, realism, literal objects, obvious symmetry, normal"},
        {"Minimalist", "absolutereality-v181", 24, 6.2,
         ", detailed background, intricate design, excessive elements, vibrant colors"},
        {"Vintage", "chilloutmix", 26, 8, ", modern, neon, sharp lines, clean textures, HD"},
        {"Comic", "revanimated", 24, 9.0, ", photo, realism, low color contrast, dull edges, real skin texture"},
        {"Outdoors", "unreal-realism", 30, 9.0, ", indoor, grayscale, human face close-up, poor lighting"},
        {"Love", "perfect-world-v6", 28, 8.5, ", anger, dull tones, empty background, cold colors, grayscale"},
        {"Nightmare", "drood-ghostmix", 32, 7.2,
         ", bright light, cheerful, cartoon, happy expression, flat lighting"},
    };
    return table;
}

const GenerationHandler::StyleSettings& style_named(const std::string& name)
{
    for (const auto& style : style_table())
        if (style.name == name)
            return style;
    return style_table().front();
}

std::string format_duration(double seconds)
{
    const long long total_ms = std::llround(std::max(0.0, seconds) * 1000.0);
    const long long minutes = total_ms / 60000;
    const long long secs = (total_ms % 60000) / 1000;
    const long long ms = total_ms % 1000;
    return std::to_string(minutes) + "m:" + std::to_string(secs) + "s:" + std::to_string(ms) + "ms";
}

// What one answer of the service gave: an address, no address (the service
// answered but named no picture), or a failure worth waiting before retrying.
struct AttemptResult {
    std::optional<std::string> address;
    std::string failure;
};

AttemptResult read_answer(const HttpResponse& response)
{
    AttemptResult result;
    if (!response.transport_ok()) {
        result.failure = response.error;
        return result;
    }
    if (response.status >= 400) {
        result.failure = response.describe_failure();
        return result;
    }
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded()) {
        result.failure = "the answer is not JSON";
        return result;
    }
    if (!body.is_object()) {
        result.failure = "the answer is not a JSON object";
        return result;
    }
    const auto output = body.find("output");
    if (output == body.end() || output->is_null())
        return result; // answered, but without an address
    if (!output->is_array()) {
        result.failure = "'output' is not a list";
        return result;
    }
    if (output->empty()) {
        result.failure = "'output' is an empty list";
        return result;
    }
    const auto& first = output->front();
    if (first.is_null())
        return result;
    if (!first.is_string()) {
        result.failure = "the first element of 'output' is not a text";
        return result;
    }
    result.address = first.get<std::string>();
    return result;
}

} // namespace

GenerationHandler::GenerationHandler(const std::string& api_key, std::shared_ptr<TimeSource> time)
    : stable_diff_keys(api_key),
      stable_diff_key(api_key.empty() ? std::nullopt : Env::get(api_key)),
      url(Settings::strip_trailing_slashes(Settings::text2img_base_url()) + "/api/v1/enterprise/text2img"),
      negative_prompt(kBaseNegativePrompt),
      request_negative_prompt_(kBaseNegativePrompt),
      time_(time ? std::move(time) : TimeSource::system())
{
}

std::optional<std::string> GenerationHandler::run_style(const StyleSettings& style, const std::string& prompt)
{
    num_inference_steps = style.steps;
    guidance_scale = style.guidance;
    request_negative_prompt_ = negative_prompt + style.negative_addition;
    return create_images(prompt, style.model_id);
}

std::optional<std::string> GenerationHandler::create_for_style(const std::string& style_name,
                                                               const std::string& prompt)
{
    return run_style(style_named(style_name), prompt);
}

std::optional<std::string> GenerationHandler::create_ai(const std::string& p) { return create_for_style("AI", p); }
std::optional<std::string> GenerationHandler::create_cartoon(const std::string& p) { return create_for_style("Cartoon", p); }
std::optional<std::string> GenerationHandler::create_psychedelic(const std::string& p) { return create_for_style("Psychedelic", p); }
std::optional<std::string> GenerationHandler::create_anime(const std::string& p) { return create_for_style("Anime", p); }
std::optional<std::string> GenerationHandler::create_realistic(const std::string& p) { return create_for_style("Realistic", p); }
std::optional<std::string> GenerationHandler::create_sad(const std::string& p) { return create_for_style("Sad", p); }
std::optional<std::string> GenerationHandler::create_happy(const std::string& p) { return create_for_style("Happy", p); }
std::optional<std::string> GenerationHandler::create_dreamy(const std::string& p) { return create_for_style("Dreamy", p); }
std::optional<std::string> GenerationHandler::create_fantasy(const std::string& p) { return create_for_style("Fantasy", p); }
std::optional<std::string> GenerationHandler::create_surreal(const std::string& p) { return create_for_style("Surreal", p); }
std::optional<std::string> GenerationHandler::create_minimalist(const std::string& p) { return create_for_style("Minimalist", p); }
std::optional<std::string> GenerationHandler::create_vintage(const std::string& p) { return create_for_style("Vintage", p); }
std::optional<std::string> GenerationHandler::create_comic(const std::string& p) { return create_for_style("Comic", p); }
std::optional<std::string> GenerationHandler::create_outdoor(const std::string& p) { return create_for_style("Outdoors", p); }
std::optional<std::string> GenerationHandler::create_love(const std::string& p) { return create_for_style("Love", p); }
std::optional<std::string> GenerationHandler::create_nightmare(const std::string& p) { return create_for_style("Nightmare", p); }

std::optional<std::string> GenerationHandler::create_images(const std::string& prompt, const std::string& model_id)
{
    Log::info("[CREATE_IMAGES] Starting image generation for prompt: '" + prompt + "' | Model ID: " + model_id);
    const double started = time_->now();

    std::optional<std::string> address;
    try {
        // The request runs on a worker of its own; for the caller the call stays synchronous.
        address = ThreadEntry::run_and_wait("image request", [&] { return generate_image(prompt, model_id); });
    } catch (const std::exception& e) {
        Log::print(std::string("Error generating image: ") + e.what() + ": " + prompt);
    }

    Log::info("[CREATE_IMAGES] Time taken: " + format_duration(time_->now() - started));
    Log::info("[CREATE_IMAGES] Returned image URL: " + (address ? *address : std::string("none")));
    return address;
}

std::string GenerationHandler::request_body(const std::string& prompt, const std::string& model_id) const
{
    nlohmann::ordered_json body;
    body["key"] = stable_diff_key ? nlohmann::ordered_json(*stable_diff_key) : nlohmann::ordered_json(nullptr);
    body["model_id"] = model_id;
    body["prompt"] = prompt;
    body["negative_prompt"] = request_negative_prompt_;
    body["width"] = width;
    body["height"] = height;
    body["samples"] = samples;
    body["num_inference_steps"] = num_inference_steps;
    body["guidance_scale"] = guidance_scale;
    // Text that is not valid UTF-8 is replaced rather than refused.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GenerationHandler::without_key(const std::string& text) const
{
    if (!stable_diff_key || stable_diff_key->empty())
        return text;
    std::string out = text;
    for (size_t at = out.find(*stable_diff_key); at != std::string::npos; at = out.find(*stable_diff_key, at))
        out.replace(at, stable_diff_key->size(), "***");
    return out;
}

std::optional<std::string> GenerationHandler::generate_image(const std::string& prompt, const std::string& model_id,
                                                             int max_retries)
{
    Log::info("[GENERATE_IMAGE] Sending prompt to API: " + prompt + " | Model ID: " + model_id);
    if (prompt == "---")
        return std::nullopt;

    const std::string body = request_body(prompt, model_id);
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        request.timeout_ms = request_timeout_ms_;
        request.carries_credentials = true; // the key travels in the body
        const HttpResponse response = HttpClient::send(request);

        const AttemptResult result = read_answer(response);
        if (!result.failure.empty()) {
            Log::print("Error generating image on attempt " + std::to_string(attempt) + ": " +
                       without_key(result.failure) + ": " + prompt);
            time_->sleep(std::pow(2.0, attempt - 1));
            continue;
        }

        const std::string shown = without_key(response.body);
        Log::info("[GENERATE_IMAGE] API Response: " + shown);
        Log::info("[GENERATE_IMAGE] Extracted image URL: " + (result.address ? *result.address : std::string("none")));
        if (result.address && !result.address->empty())
            return result.address;

        Log::error("No image URL found in response. Attempt " + std::to_string(attempt) + ". Full response:");
        Log::print(shown);
    }
    return std::nullopt;
}
