// Writes the text-to-image stand-in's painting of one prompt in every look,
// as <folder>/<Look>.png, and prints how long each took.
// Usage: lumetto_paint_gallery <folder> [prompt] [width] [height]
#include "PicturePainter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [prompt] [width] [height]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string prompt = argc > 2 ? argv[2] : "A lone figure walks along a rainy harbour at night under neon light";
    const int width = argc > 3 ? std::atoi(argv[3]) : 1024;
    const int height = argc > 4 ? std::atoi(argv[4]) : 720;
    for (int i = 0; i < PicturePainter::kLookCount; ++i) {
        const auto look = PicturePainter::look_at(i);
        const auto start = std::chrono::steady_clock::now();
        const std::string png = PicturePainter::paint_png(prompt, look, width, height);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::ofstream(folder + "/" + PicturePainter::name_of(look) + ".png", std::ios::binary) << png;
        std::printf("%-12s %7.1f ms %8zu bytes\n", PicturePainter::name_of(look), ms, png.size());
    }
    return 0;
}
