// Time the text-to-image stand-in takes to paint one picture (and encode it
// as PNG) in each look, at the service's usual 1024 x 720, over a few
// prompts: three of the song's own scenes and two that a viewer's wish
// steers under water and into space; with a folder, also writes
// <folder>/<Look>.png for the first prompt, to look at.
//
// Exits with 1 when a picture came out as no PNG, or could not be written
// to the folder.
//
// Usage: painter [--quick] [folder] [prompt] [width] [height]
//   --quick: one prompt a look; a couple of seconds in all.
#include "PicturePainter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool is_png(const std::string& bytes)
{
    static const std::string signature = "\x89PNG\r\n\x1a\n";
    return bytes.size() > signature.size() && bytes.compare(0, signature.size(), signature) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    std::vector<std::string> args(argv + (quick ? 2 : 1), argv + argc);
    const std::string folder = args.size() > 0 ? args[0] : "";
    std::vector<std::string> prompts = {
        "A lone figure walks along a rainy harbour at night under neon light",
        "A dancer spins through golden haze as the chorus lifts, arms raised",
        "Waves crash against a lighthouse in a storm as thunder rolls over the sea",
        "Deep underwater, far below the surface, glowing jellyfish drift upward in slow, pulsing swarms, the cyan glow "
        "of the jellyfish lighting the dark water and silver bubbles rising in trails",
        "In deep space, far beyond the moon, an astronaut drifts weightless among the stars, the glow of a violet "
        "nebula spilling across the dark and planets hanging huge in the sky",
    };
    if (quick)
        prompts.resize(1);
    if (args.size() > 1)
        prompts.insert(prompts.begin(), args[1]);
    const int width = args.size() > 2 ? std::atoi(args[2].c_str()) : 1024;
    const int height = args.size() > 3 ? std::atoi(args[3].c_str()) : 720;
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: painter [--quick] [folder] [prompt] [width] [height]\n");
        return 2;
    }
    int failures = 0;

    std::printf("%-12s %10s %10s %12s\n", "look", "mean ms", "max ms", "mean bytes");
    double all_total = 0, all_max = 0;
    for (int i = 0; i < PicturePainter::kLookCount; ++i) {
        const auto look = PicturePainter::look_at(i);
        double total = 0, worst = 0;
        size_t bytes = 0;
        for (size_t p = 0; p < prompts.size(); ++p) {
            const auto start = std::chrono::steady_clock::now();
            const std::string png = PicturePainter::paint_png(prompts[p], look, width, height);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            total += ms;
            worst = std::max(worst, ms);
            bytes += png.size();
            if (!is_png(png)) {
                std::printf("NOT MEASURED: %s painted no PNG for prompt %zu\n", PicturePainter::name_of(look), p);
                ++failures;
            }
            if (p == 0 && !folder.empty()) {
                std::ofstream out(folder + "/" + PicturePainter::name_of(look) + ".png", std::ios::binary);
                if (!(out << png) || !out.flush()) {
                    std::printf("cannot write %s/%s.png\n", folder.c_str(), PicturePainter::name_of(look));
                    ++failures;
                }
            }
        }
        all_total += total;
        all_max = std::max(all_max, worst);
        std::printf("%-12s %10.1f %10.1f %12zu\n", PicturePainter::name_of(look), total / prompts.size(), worst,
                    bytes / prompts.size());
    }
    std::printf("all looks: mean %.1f ms, slowest %.1f ms per %dx%d picture\n",
                all_total / (prompts.size() * PicturePainter::kLookCount), all_max, width, height);
    return failures == 0 ? 0 : 1;
}
