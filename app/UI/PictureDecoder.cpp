#include "UI/PictureDecoder.h"

#include "Core/MappedMemory.h"

#include <QBuffer>
#include <QImageReader>

#include <condition_variable>
#include <mutex>

namespace {

// Lets kConcurrentDecodes decodings run at a time.
class DecodeTurn {
public:
    DecodeTurn()
    {
        Gate& gate = Gate::instance();
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.free.wait(lock, [&] { return gate.running < PictureDecoder::kConcurrentDecodes; });
        ++gate.running;
    }
    ~DecodeTurn()
    {
        Gate& gate = Gate::instance();
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            --gate.running;
        }
        gate.free.notify_one();
    }
    DecodeTurn(const DecodeTurn&) = delete;
    DecodeTurn& operator=(const DecodeTurn&) = delete;

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable free;
        int running = 0;
        static Gate& instance()
        {
            static Gate* gate = new Gate;
            return *gate;
        }
    };
};

// The 8-bit format a picture of `format` is held in.
QImage::Format eight_bit_format(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGBX64: return QImage::Format_RGB32;
    case QImage::Format_RGBA64: return QImage::Format_ARGB32;
    case QImage::Format_RGBA64_Premultiplied: return QImage::Format_ARGB32_Premultiplied;
    case QImage::Format_Grayscale16: return QImage::Format_Grayscale8;
    default: return format;
    }
}

bool too_large(const QSize& size)
{
    return size.width() > PictureDecoder::kMaxPictureSide || size.height() > PictureDecoder::kMaxPictureSide ||
           static_cast<long long>(size.width()) * size.height() > PictureDecoder::kMaxPicturePixels;
}

std::string size_text(const QSize& size)
{
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

} // namespace

QImage PictureDecoder::decode(const QByteArray& bytes, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && too_large(size)) {
        reason = "the picture is too large (" + size_text(size) + ")";
        return QImage();
    }
    const DecodeTurn turn;
    // Decoded straight into its own mapping when it is read in an 8-bit format.
    const QImage::Format format = reader.imageFormat();
    QImage picture =
        size.isValid() && eight_bit_format(format) == format ? MappedMemory::image(size, format) : QImage();
    const uchar* own_pixels = picture.isNull() ? nullptr : picture.constBits();
    if (!reader.read(&picture) || picture.isNull()) {
        reason = "the answer is not a picture (" + reader.errorString().toStdString() + ")";
        return QImage();
    }
    if (too_large(picture.size())) {
        reason = "the picture is too large (" + size_text(picture.size()) + ")";
        return QImage();
    }
    if (picture.constBits() == own_pixels)
        return picture;
    const QImage::Format held = eight_bit_format(picture.format());
    if (held != picture.format())
        picture = picture.convertToFormat(held);
    return MappedMemory::copy(picture);
}
