#include "Core/MappedMemory.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Whether the page holding `address` is mapped in this process.
bool mapped(const void* address)
{
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    return ::mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

// A mapping of its own starts on a page; memory from the heap does not, for a small size.
bool starts_a_page(const void* address)
{
    return reinterpret_cast<uintptr_t>(address) % static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) == 0;
}

TEST(MappedMemory, BytesAreCopiedIntoAMappingThatGoesWithThem)
{
    const std::string bytes("picture\0bytes", 13);
    const void* address = nullptr;
    {
        const MappedMemory held(bytes);
        EXPECT_EQ(held.size(), bytes.size());
        const QByteArray view = held.view();
        EXPECT_EQ(view.toStdString(), bytes);
        address = view.constData();
        EXPECT_NE(address, static_cast<const void*>(bytes.data()));
        EXPECT_TRUE(starts_a_page(address));
        EXPECT_TRUE(mapped(address));
    }
    EXPECT_FALSE(mapped(address));

    const MappedMemory empty{std::string()};
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.view().isEmpty());
}

// Lines are padded to whole 32-bit words, as QImage lays them out: a picture
// drawn into the mapping reads back pixel for pixel.
TEST(MappedMemory, PicturesHaveQImagesLayoutForOddWidthsAndEveryDepth)
{
    struct Case {
        QSize size;
        QImage::Format format;
    };
    const Case cases[] = {
        {{3, 2}, QImage::Format_RGB888},       {{5, 3}, QImage::Format_Grayscale8}, {{7, 1}, QImage::Format_Grayscale16},
        {{33, 2}, QImage::Format_ARGB32},      {{1, 1}, QImage::Format_RGB16},     {{9, 4}, QImage::Format_RGBA64},
        {{640, 480}, QImage::Format_RGB32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) + " format " +
                     std::to_string(c.format));
        const QImage heap(c.size, c.format);
        const void* pixels = nullptr;
        {
            QImage own = MappedMemory::image(c.size, c.format);
            ASSERT_FALSE(own.isNull());
            EXPECT_EQ(own.size(), c.size);
            EXPECT_EQ(own.format(), c.format);
            EXPECT_EQ(own.bytesPerLine(), heap.bytesPerLine());
            EXPECT_EQ(own.sizeInBytes(), heap.sizeInBytes());
            pixels = own.constBits();
            EXPECT_TRUE(starts_a_page(pixels));

            QImage expected = heap;
            for (int y = 0; y < c.size.height(); ++y)
                for (int x = 0; x < c.size.width(); ++x) {
                    const QColor colour((x * 37) % 256, (y * 91) % 256, ((x + y) * 53) % 256);
                    own.setPixelColor(x, y, colour);
                    expected.setPixelColor(x, y, colour);
                }
            EXPECT_EQ(own, expected);
            const QImage shared = own; // the pixels go with the last copy
            own = QImage();
            EXPECT_TRUE(mapped(pixels));
        }
        EXPECT_FALSE(mapped(pixels));
    }
    EXPECT_TRUE(MappedMemory::image(QSize(0, 4), QImage::Format_RGB32).isNull());
    EXPECT_TRUE(MappedMemory::image(QSize(4, 4), QImage::Format_Invalid).isNull());
}

TEST(MappedMemory, ACopyKeepsPixelsColoursResolutionAndRatioAndStandsAlone)
{
    QImage indexed(5, 3, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(10, 20, 30), qRgb(200, 100, 50), qRgb(0, 255, 0)});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            indexed.setPixel(x, y, static_cast<uint>((x + y) % 3));
    QImage wide(7, 2, QImage::Format_RGB888);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 7; ++x)
            wide.setPixelColor(x, y, QColor(x * 30, y * 100, 77));

    for (QImage* original : {&indexed, &wide}) {
        original->setDotsPerMeterX(3780);
        original->setDotsPerMeterY(2835);
        original->setDevicePixelRatio(2.0);
        const QImage kept = original->copy();

        const QImage own = MappedMemory::copy(*original);

        EXPECT_EQ(own, kept);
        EXPECT_EQ(own.colorTable(), kept.colorTable());
        EXPECT_EQ(own.dotsPerMeterX(), 3780);
        EXPECT_EQ(own.dotsPerMeterY(), 2835);
        EXPECT_EQ(own.devicePixelRatio(), 2.0);
        EXPECT_NE(own.constBits(), original->constBits());
        EXPECT_TRUE(starts_a_page(own.constBits()));
        original->fill(0);
        EXPECT_EQ(own, kept);
    }
}

} // namespace
