// Time the text-to-image stand-in takes to paint one picture (and encode it
// as PNG) in each look, at the service's usual 1024 x 720, over a few
// prompts: three of the song's own scenes and two that a viewer's wish
// steers under water and into space; with a folder, also writes
// <folder>/<Look>.png for the first prompt, to look at.
//
// Usage: painter [folder] [prompt] [width] [height]
#include "PicturePainter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "";
    std::vector<std::string> prompts = {
        "A lone figure walks along a rainy harbour at night under neon light",
        "A dancer spins through golden haze as the chorus lifts, arms raised",
        "Waves crash against a lighthouse in a storm as thunder rolls over the sea",
        "Deep underwater, far below the surface, glowing jellyfish drift upward in slow, pulsing swarms, the cyan glow "
        "of the jellyfish lighting the dark water and silver bubbles rising in trails",
        "In deep space, far beyond the moon, an astronaut drifts weightless among the stars, the glow of a violet "
        "nebula spilling across the dark and planets hanging huge in the sky",
    };
    if (argc > 2)
        prompts.insert(prompts.begin(), argv[2]);
    const int width = argc > 3 ? std::atoi(argv[3]) : 1024;
    const int height = argc > 4 ? std::atoi(argv[4]) : 720;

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
            if (p == 0 && !folder.empty())
                std::ofstream(folder + "/" + PicturePainter::name_of(look) + ".png", std::ios::binary) << png;
        }
        all_total += total;
        all_max = std::max(all_max, worst);
        std::printf("%-12s %10.1f %10.1f %12zu\n", PicturePainter::name_of(look), total / prompts.size(), worst,
                    bytes / prompts.size());
    }
    std::printf("all looks: mean %.1f ms, slowest %.1f ms per %dx%d picture\n",
                all_total / (prompts.size() * PicturePainter::kLookCount), all_max, width, height);
    return 0;
}
