#pragma once

#include "StubServer.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The text-to-image service of the local stack in front of a picture engine
// the user runs: the application asks it as it asks the product's service
// (POST /api/v1/enterprise/text2img with its key, prompt, negative prompt,
// size, steps and guidance scale) and gets the same answer, the address of
// the picture in `output`. The gateway has the engine paint the picture,
// keeps it in its pictures folder and serves it at that address
// (GET /images/<n>.png, .jpg or .webp). The engines it speaks:
//  - the AUTOMATIC1111 web UI's POST /sdapi/v1/txt2img (prompt,
//    negative_prompt, width, height, steps, cfg_scale; base64 pictures in
//    `images`);
//  - the OpenAI Images API's POST /v1/images/generations (prompt, n, size
//    1024x1024, b64_json answers unless the model answers with an address;
//    a key and a model when given).
// A failure of the engine reaches the application as the service gives one:
// the engine's status and message ({"status": "error", "message"}), 502 for an
// answer it cannot use (not JSON, no picture, larger than its cap), 504 when
// the engine does not answer within its time-out. The pictures folder keeps
// the newest pictures within a byte budget.
class PictureGateway {
public:
    enum class Engine { A1111, OpenAIImages };
    static constexpr const char* kPath = "/api/v1/enterprise/text2img";
    // Below the application's own wait for a picture address, so that it
    // hears the gateway's answer rather than its own time-out.
    static constexpr int kEngineTimeoutMs = 80000;
    static constexpr size_t kMaxAnswerBytes = size_t(48) << 20;
    static constexpr size_t kKeptBytes = size_t(256) << 20;

    struct Options {
        Engine engine = Engine::A1111;
        std::string engine_url;                  // A1111: http://HOST:PORT; OpenAI Images: the API base
        std::string engine_key;                  // OpenAI Images: sent as the bearer key when not empty
        std::string model;                       // OpenAI Images: the model, when not empty
        std::string pictures_dir;                // where the pictures are kept
        std::optional<std::string> expected_key; // the key the application has to send
        int engine_timeout_ms = kEngineTimeoutMs;
        size_t max_answer_bytes = kMaxAnswerBytes;
        size_t kept_bytes = kKeptBytes;
    };

    explicit PictureGateway(Options options, int port = 0);

    StubServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // The engine's endpoint for a configured address: A1111 adds
    // /sdapi/v1/txt2img; an OpenAI Images base adds /images/generations
    // after /v1 (given or added).
    static std::string endpoint(Engine engine, const std::string& engine_url);
    static const char* name_of(Engine engine);

    // Picture requests received, pictures served, and the newest prompts.
    size_t generation_count() const { return generations_.load(); }
    size_t pictures_served() const { return served_.load(); }
    std::vector<std::string> prompts() const;

private:
    struct Order {
        std::string prompt;
        std::string negative_prompt;
        int width = 1024;
        int height = 720;
        int steps = 20;
        double guidance = 7.5;
    };
    // What the engine gave: a picture, or the failure to pass on.
    struct Painted {
        std::string picture;
        int status = 0;
        std::string message;
        static Painted failed(int status, std::string message)
        {
            Painted out;
            out.status = status;
            out.message = std::move(message);
            return out;
        }
    };
    struct Kept {
        long long id;
        std::string path;
        size_t bytes;
    };

    StubAnswer generate(const RecordedRequest& request);
    StubAnswer picture(const RecordedRequest& request);
    Painted ask_a1111(const Order& order) const;
    Painted ask_openai(const Order& order) const;
    // Nothing when the bytes are no picture; else the file extension.
    static std::optional<std::string> picture_kind(const std::string& bytes);
    // Stores the picture and returns its address.
    std::string keep(const std::string& picture, const std::string& extension);
    void load_kept();
    std::string without_key(std::string message) const;

    const Options options_;
    std::atomic<size_t> generations_{0};
    std::atomic<size_t> served_{0};
    mutable std::mutex mutex_;
    long long next_id_ = 1;
    std::deque<Kept> kept_;
    size_t kept_bytes_ = 0;
    std::deque<std::string> prompts_;
    StubServer server_; // last: its threads stop before the state above goes
};
