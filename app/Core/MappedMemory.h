#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstddef>
#include <string>

// Bytes and pictures whose memory lives in a mapping of its own (an anonymous
// private mapping on Unix, the heap elsewhere), handed back to the system as
// soon as they are freed.
//
// Pictures and downloaded bytes are made on short-lived threads and freed on
// the GUI thread. From the heap, the freed memory stays with the process,
// spread over the allocator's per-thread pools, and the process grows by a
// picture for every picture that passes through a bounded history.
class MappedMemory {
public:
    // A copy of `bytes`; empty (size 0) when `bytes` is empty or no mapping could be had.
    explicit MappedMemory(const std::string& bytes);
    ~MappedMemory();
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    size_t size() const { return length_; }
    // The bytes without a copy; valid while this lives.
    QByteArray view() const;

    // An empty picture of that size and format whose pixels live in a
    // mapping of their own, freed with the last copy of the picture; a null
    // picture when there is no such format or no memory.
    static QImage image(const QSize& size, QImage::Format format);
    // A copy of `picture` (pixels, colour table, resolution and device pixel
    // ratio) whose pixels live in a mapping of their own; the picture itself
    // when no mapping can be had.
    static QImage copy(const QImage& picture);

private:
    void* address_ = nullptr;
    size_t length_ = 0;
};
