#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Encodes 8-bit RGB pixels (rows top to bottom, no padding) as a PNG file.
// Rows use the "Sub" filter and the data is deflated at zlib's fastest level:
// a 1024 x 720 picture takes a few milliseconds and stays a few hundred KB.
class PngWriter {
public:
    static std::string encode_rgb(int width, int height, const std::vector<std::uint8_t>& rgb);
    // A picture of one 16-bit RGB colour, deflated a row at a time, so that
    // even a huge one (8192 x 4882: a few hundred KB) costs little to make.
    static std::string encode_flat_rgb16(int width, int height, std::uint16_t red, std::uint16_t green,
                                         std::uint16_t blue);
};
