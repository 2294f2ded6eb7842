#pragma once

#include "Core/TimeSource.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

// Turns one image prompt into the address of one generated picture, through
// the text-to-image service. The model and the sampling settings follow the
// visual style: each style has its own operation. Only the generation loop's
// thread calls a client, one prompt at a time. Nothing is ever thrown: every
// failure ends in an empty result.
class GenerationHandler {
public:
    // `api_key` is the key slot name: the name of the environment variable
    // that holds the service key. The key itself is read once, here.
    explicit GenerationHandler(const std::string& api_key,
                               std::shared_ptr<TimeSource> time = TimeSource::system());

    std::optional<std::string> create_ai(const std::string& prompt);
    std::optional<std::string> create_cartoon(const std::string& prompt);
    std::optional<std::string> create_psychedelic(const std::string& prompt);
    std::optional<std::string> create_anime(const std::string& prompt);
    std::optional<std::string> create_realistic(const std::string& prompt);
    std::optional<std::string> create_sad(const std::string& prompt);
    std::optional<std::string> create_happy(const std::string& prompt);
    std::optional<std::string> create_dreamy(const std::string& prompt);
    std::optional<std::string> create_fantasy(const std::string& prompt);
    std::optional<std::string> create_surreal(const std::string& prompt);
    std::optional<std::string> create_minimalist(const std::string& prompt);
    std::optional<std::string> create_vintage(const std::string& prompt);
    std::optional<std::string> create_comic(const std::string& prompt);
    std::optional<std::string> create_outdoor(const std::string& prompt);
    std::optional<std::string> create_love(const std::string& prompt);
    std::optional<std::string> create_nightmare(const std::string& prompt);

    // The operation of the style called `style_name` (a catalogue name); an
    // unknown name gets the "AI" operation.
    std::optional<std::string> create_for_style(const std::string& style_name, const std::string& prompt);

    // One picture request with the settings last set by a style operation.
    std::optional<std::string> create_images(const std::string& prompt, const std::string& model_id);
    // The request with its attempts and waits.
    std::optional<std::string> generate_image(const std::string& prompt, const std::string& model_id,
                                              int max_retries = 3);

    // How long one attempt may wait for the service; a time-out is a failed attempt.
    void set_request_timeout_ms(long timeout_ms) { request_timeout_ms_ = timeout_ms; }
    long request_timeout_ms() const { return request_timeout_ms_; }

    static constexpr long kDefaultRequestTimeoutMs = 90'000;
    // One row of the style settings table (model, steps, guidance, negative-prompt addition).
    struct StyleSettings;
    static const std::string kBaseNegativePrompt;

    const std::string stable_diff_keys;
    const std::optional<std::string> stable_diff_key;
    const std::string url;
    const std::string negative_prompt;
    const int width = 1024;
    const int height = 720;
    const int samples = 1;
    int num_inference_steps = 20;
    // Kept as the JSON number it is sent as: 7 travels as 7, 8.0 as 8.0.
    nlohmann::json guidance_scale = 7.5;

private:
    std::optional<std::string> run_style(const StyleSettings& style, const std::string& prompt);
    std::string request_body(const std::string& prompt, const std::string& model_id) const;
    std::string without_key(const std::string& text) const;

    std::string request_negative_prompt_;
    long request_timeout_ms_ = kDefaultRequestTimeoutMs;
    std::shared_ptr<TimeSource> time_;
};
