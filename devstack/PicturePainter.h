#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Procedural paintings for the text-to-image stand-in. A picture is built in
// layers (gradients, glows, ridges, shapes, textures, a finishing pass); the
// prompt text seeds every choice (positions, counts, small colour shifts) and
// its words add motifs (rain, water, a city, the moon, a figure, hearts,
// jellyfish, planets, flowers, flames...), so consecutive prompts give
// visibly different pictures. Places move the whole scene (under water, into
// space), and the more words of a subject a prompt holds, the further the
// palette turns to its colours (the sea's blues, fire's reds, the forest's
// greens, night's dark). Each of the sixteen looks keeps its own character,
// from the muted, rainy Sad to the swirling rainbow of Psychedelic.
// Deterministic: the same prompt, look and size give the same pixels. Safe
// from several threads.
class PicturePainter {
public:
    enum class Look {
        AI,
        Cartoon,
        Psychedelic,
        Anime,
        Realistic,
        Sad,
        Happy,
        Dreamy,
        Fantasy,
        Surreal,
        Minimalist,
        Vintage,
        Comic,
        Outdoors,
        Love,
        Nightmare,
    };
    static constexpr int kLookCount = 16;
    // Larger requests are refused by the service; the stand-in clamps to this.
    static constexpr int kMaxSide = 2048;

    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb; // rows top to bottom, 3 bytes a pixel
    };

    // The look of a request, from the model it names and its sampling steps
    // (models that serve two looks tell them apart by the steps); unknown
    // models paint in the AI look.
    static Look look_for(const std::string& model_id, int steps);
    static const char* name_of(Look look);
    static Look look_at(int index); // 0 .. kLookCount-1

    // Sizes are clamped to 1 .. kMaxSide.
    static Picture paint(const std::string& prompt, Look look, int width, int height);
    static std::string paint_png(const std::string& prompt, Look look, int width, int height);
};
