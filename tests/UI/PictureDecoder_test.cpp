#include "ImageManagerRig.h"

#include "UI/PictureDecoder.h"

#include <QBuffer>

namespace {

TEST_F(ImageManagerTest, SixteenBitPicturesAreHeldAtEightBits)
{
    ASSERT_TRUE(d.arrive({pictures.picture16(21, 64, 48)}));
    const QImage held = d.manager->picture_at(0);
    EXPECT_EQ(held.format(), QImage::Format_RGB32);
    EXPECT_EQ(held.size(), QSize(64, 48));
    EXPECT_EQ(PictureServer::number_of(held), 21);
    EXPECT_EQ(d.shown_number(), 21);

    // The largest side there may be.
    ASSERT_TRUE(d.arrive({pictures.picture16(22, PictureDecoder::kMaxPictureSide, 16)}));
    EXPECT_EQ(d.manager->picture_size_at(1), QSize(PictureDecoder::kMaxPictureSide, 16));
    EXPECT_EQ(d.manager->picture_at(1).depth(), 32);

    // Every 16-bit format a PNG can carry.
    const std::pair<QImage::Format, QImage::Format> formats[] = {
        {QImage::Format_RGBA64, QImage::Format_ARGB32},
        {QImage::Format_RGBX64, QImage::Format_RGB32},
        {QImage::Format_Grayscale16, QImage::Format_Grayscale8},
    };
    for (const auto& [wide, narrow] : formats) {
        QImage picture(8, 8, wide);
        picture.fill(QColor(40, 40, 40));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
        ASSERT_NE(QImageReader(&buffer).imageFormat(), narrow) << wide;
        std::string error;
        const QImage decoded = PictureDecoder::decode(png, &error);
        EXPECT_EQ(decoded.format(), narrow) << wide << " " << error;
        EXPECT_EQ(decoded.pixelColor(3, 3), QColor(40, 40, 40)) << wide;
    }
}

} // namespace
