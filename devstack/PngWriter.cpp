#include "PngWriter.h"

#include <zlib.h>

#include <stdexcept>

namespace {

void put_u32(std::string& out, std::uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data)
{
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const size_t typed_at = out.size();
    out.append(type, 4);
    out += data;
    const auto* typed = reinterpret_cast<const Bytef*>(out.data() + typed_at);
    put_u32(out, static_cast<std::uint32_t>(crc32(0L, typed, static_cast<uInt>(4 + data.size()))));
}

// Each row: the filter byte 1 ("Sub"), then every byte minus the byte one
// pixel to its left; smooth paintings turn into long runs of small values.
std::string filtered_rows(int width, int height, const std::vector<std::uint8_t>& rgb)
{
    const size_t stride = static_cast<size_t>(width) * 3;
    std::string raw;
    raw.resize(static_cast<size_t>(height) * (stride + 1));
    char* out = raw.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = rgb.data() + static_cast<size_t>(y) * stride;
        *out++ = 1;
        for (size_t i = 0; i < stride; ++i)
            *out++ = static_cast<char>(i < 3 ? row[i] : static_cast<std::uint8_t>(row[i] - row[i - 3]));
    }
    return raw;
}

std::string deflated(const std::string& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                                 Z_BEST_SPEED);
    if (result != Z_OK)
        throw std::runtime_error("PNG compression failed");
    out.resize(size);
    return out;
}

} // namespace

std::string PngWriter::encode_rgb(int width, int height, const std::vector<std::uint8_t>& rgb)
{
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw std::invalid_argument("PNG size does not match the pixels");
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, deflate, adaptive filters, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", deflated(filtered_rows(width, height, rgb)));
    put_chunk(png, "IEND", "");
    return png;
}
