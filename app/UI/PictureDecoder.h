#pragma once

#include <QByteArray>
#include <QImage>

#include <string>

// Decodes downloaded picture bytes the way the picture history holds
// pictures: 8 bits a channel, the pixels in a mapping of their own (see
// MappedMemory), and no larger than kMaxPictureSide a side and
// kMaxPicturePixels in all; a larger one is refused before it is decoded
// when its header tells the size. Text-to-image services make far smaller
// ones. Safe on any thread; at most kConcurrentDecodes decodings run at
// once in the process, since a large picture passes through a buffer of 8
// bytes a pixel while it is decoded.
class PictureDecoder {
public:
    static constexpr int kMaxPictureSide = 4096;
    static constexpr long long kMaxPicturePixels = 4096LL * 4096LL;
    static constexpr int kConcurrentDecodes = 2;

    // The picture, or a null picture with the reason in `error`.
    static QImage decode(const QByteArray& bytes, std::string* error = nullptr);
};
