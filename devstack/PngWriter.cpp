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

std::string png_header(int width, int height, char bit_depth)
{
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += bit_depth;
    header += std::string("\x02\x00\x00\x00", 4); // RGB, deflate, adaptive filters, no interlace
    return header;
}

} // namespace

std::string PngWriter::encode_flat_rgb16(int width, int height, std::uint16_t red, std::uint16_t green,
                                         std::uint16_t blue)
{
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("PNG size must be positive");
    // Each row: filter "Sub", the first pixel, then zeros (each pixel equals its left neighbour).
    std::string row(1 + static_cast<size_t>(width) * 6, '\0');
    row[0] = 1;
    const std::uint16_t channels[] = {red, green, blue};
    for (int c = 0; c < 3; ++c) {
        row[1 + 2 * c] = static_cast<char>(channels[c] >> 8);
        row[2 + 2 * c] = static_cast<char>(channels[c] & 0xFF);
    }

    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("PNG compression failed");
    std::string data;
    char buffer[1 << 16];
    for (int y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            data.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", png_header(width, height, 16));
    put_chunk(png, "IDAT", data);
    put_chunk(png, "IEND", "");
    return png;
}

std::string PngWriter::encode_rgb(int width, int height, const std::vector<std::uint8_t>& rgb)
{
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw std::invalid_argument("PNG size does not match the pixels");
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", png_header(width, height, 8));
    put_chunk(png, "IDAT", deflated(filtered_rows(width, height, rgb)));
    put_chunk(png, "IEND", "");
    return png;
}
