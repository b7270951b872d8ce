#pragma once
// A decoded picture held in memory: 4-byte BGRA pixels, tightly packed
// (stride width * 4). The value the frame extractor returns, the OCR engine
// accepts and the command line writes to PNG/JPEG.

#include <cstdint>
#include <vector>

#include "kavio/common/PixelBuffer.h"

namespace kavio {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // BGRA, width * 4 bytes per row

    Image() = default;
    Image(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4) {}

    bool empty() const { return width <= 0 || height <= 0; }
    size_t bytesPerRow() const { return static_cast<size_t>(width) * 4; }
    uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * bytesPerRow(); }
    const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * bytesPerRow(); }

    // Copies a pixel buffer's pixels (under its read lock).
    static Image fromPixelBuffer(const PixelBuffer& buffer);
    bool operator==(const Image&) const = default;
};

}  // namespace kavio
