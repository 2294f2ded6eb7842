#include "Core/MappedMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

namespace {

struct Mapping {
    void* address;
    size_t length;
};

void* map_memory(size_t length)
{
#ifdef Q_OS_UNIX
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
#else
    return std::malloc(length);
#endif
}

void unmap_memory(void* address, size_t length)
{
#ifdef Q_OS_UNIX
    ::munmap(address, length);
#else
    (void)length;
    std::free(address);
#endif
}

// QImage's clean-up function for pixels made by MappedMemory::image.
void release_pixels(void* info)
{
    auto* mapping = static_cast<Mapping*>(info);
    unmap_memory(mapping->address, mapping->length);
    delete mapping;
}

} // namespace

MappedMemory::MappedMemory(const std::string& bytes)
{
    if (bytes.empty() || !(address_ = map_memory(bytes.size())))
        return;
    length_ = bytes.size();
    std::memcpy(address_, bytes.data(), length_);
}

MappedMemory::~MappedMemory()
{
    if (address_)
        unmap_memory(address_, length_);
}

QByteArray MappedMemory::view() const
{
    return QByteArray::fromRawData(static_cast<const char*>(address_), static_cast<int>(length_));
}

QImage MappedMemory::image(const QSize& size, QImage::Format format)
{
    if (format == QImage::Format_Invalid || size.isEmpty())
        return QImage();
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qsizetype bytes_per_line = ((static_cast<qsizetype>(size.width()) * depth + 31) / 32) * 4;
    const size_t length = static_cast<size_t>(bytes_per_line) * static_cast<size_t>(size.height());
    void* address = map_memory(length);
    if (!address)
        return QImage();
    return QImage(static_cast<uchar*>(address), size.width(), size.height(), static_cast<int>(bytes_per_line),
                  format, release_pixels, new Mapping{address, length});
}

QImage MappedMemory::copy(const QImage& picture)
{
    QImage own = image(picture.size(), picture.format());
    if (own.isNull())
        return picture;
    const size_t line = static_cast<size_t>(std::min(own.bytesPerLine(), picture.bytesPerLine()));
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(own.scanLine(y), picture.constScanLine(y), line);
    own.setColorTable(picture.colorTable());
    own.setDotsPerMeterX(picture.dotsPerMeterX());
    own.setDotsPerMeterY(picture.dotsPerMeterY());
    own.setDevicePixelRatio(picture.devicePixelRatio());
    return own;
}
