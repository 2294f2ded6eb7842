#pragma once

// Colour statistics of a painted picture, to tell what its palette and its
// shapes are made of: how much of it has a given hue, how bright it is, how
// many bright spots stand out of it.
#include "PicturePainter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace picture_stats {

struct Hsv {
    double h = 0, s = 0, v = 0; // h in degrees 0 .. 360, s and v 0 .. 1
};

inline size_t pixels(const PicturePainter::Picture& p) { return p.rgb.size() / 3; }

inline double luma_at(const PicturePainter::Picture& p, size_t pixel)
{
    return (0.299 * p.rgb[pixel * 3] + 0.587 * p.rgb[pixel * 3 + 1] + 0.114 * p.rgb[pixel * 3 + 2]) / 255.0;
}

inline Hsv hsv_at(const PicturePainter::Picture& p, size_t pixel)
{
    const double r = p.rgb[pixel * 3] / 255.0, g = p.rgb[pixel * 3 + 1] / 255.0, b = p.rgb[pixel * 3 + 2] / 255.0;
    const double high = std::max({r, g, b}), low = std::min({r, g, b}), span = high - low;
    Hsv out{0, high > 0 ? span / high : 0, high};
    if (span > 1e-9) {
        const double h = high == r ? (g - b) / span : high == g ? (b - r) / span + 2 : (r - g) / span + 4;
        out.h = std::fmod(h * 60 + 360, 360);
    }
    return out;
}

// The part of the picture coloured enough to have a hue (not grey, not
// black) whose hue lies in [from, to) degrees, wrapping past 360.
inline double hue_share(const PicturePainter::Picture& p, double from, double to)
{
    size_t inside = 0;
    for (size_t i = 0; i < pixels(p); ++i) {
        const Hsv c = hsv_at(p, i);
        if (c.s < 0.2 || c.v < 0.08)
            continue;
        inside += (from <= to ? (c.h >= from && c.h < to) : (c.h >= from || c.h < to)) ? 1 : 0;
    }
    return static_cast<double>(inside) / static_cast<double>(pixels(p));
}

inline double blue_share(const PicturePainter::Picture& p) { return hue_share(p, 180, 250); }
inline double warm_share(const PicturePainter::Picture& p) { return hue_share(p, 345, 50); }
inline double green_share(const PicturePainter::Picture& p) { return hue_share(p, 75, 165); }
inline double pink_share(const PicturePainter::Picture& p) { return hue_share(p, 285, 345); }

inline double mean_brightness(const PicturePainter::Picture& p)
{
    double sum = 0;
    for (size_t i = 0; i < pixels(p); ++i)
        sum += luma_at(p, i);
    return sum / static_cast<double>(pixels(p));
}

// Patches (4-connected) of pixels far brighter than the picture as a whole,
// of at least `min_pixels` and at most a tenth of the picture: glowing
// shapes count, single stars and a bright sky do not.
inline int bright_spots(const PicturePainter::Picture& p, size_t min_pixels)
{
    const double threshold = std::min(0.95, std::max(0.5, mean_brightness(p) + 0.3));
    std::vector<char> bright(pixels(p));
    for (size_t i = 0; i < pixels(p); ++i)
        bright[i] = luma_at(p, i) >= threshold;
    int spots = 0;
    std::vector<size_t> stack;
    for (size_t start = 0; start < bright.size(); ++start) {
        if (!bright[start])
            continue;
        size_t size = 0;
        bright[start] = 0;
        stack.push_back(start);
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            ++size;
            const int x = static_cast<int>(at % static_cast<size_t>(p.width)), y = static_cast<int>(at / static_cast<size_t>(p.width));
            const int nx[] = {x - 1, x + 1, x, x}, ny[] = {y, y, y - 1, y + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= p.width || ny[k] >= p.height)
                    continue;
                const size_t next = static_cast<size_t>(ny[k]) * static_cast<size_t>(p.width) + static_cast<size_t>(nx[k]);
                if (bright[next]) {
                    bright[next] = 0;
                    stack.push_back(next);
                }
            }
        }
        spots += size >= min_pixels && size <= pixels(p) / 10 ? 1 : 0;
    }
    return spots;
}

} // namespace picture_stats
