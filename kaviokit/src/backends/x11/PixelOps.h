#pragma once
// Pixel work shared by the X11 stream and the window screenshots: opaque
// alpha, the cursor drawn over a picture, and scaling.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"
#include "backends/x11/XcbConnection.h"

namespace kavio::x11 {

// X leaves the fourth byte of a depth-24 pixel undefined; BGRA consumers
// expect an opaque picture.
void makeOpaque(uint8_t* base, int width, int height, size_t bytesPerRow);

struct CursorImage {
    int x = 0, y = 0;  // hot spot position, root coordinates
    int width = 0, height = 0;
    int xhot = 0, yhot = 0;
    uint32_t serial = 0;
    std::vector<uint32_t> pixels;  // premultiplied ARGB
    CaptureRect bounds() const { return {x - xhot, y - yhot, width, height}; }
};

// The current cursor (XFixes); absent without XFixes or on failure.
std::optional<CursorImage> fetchCursor(const XcbConnection& x);

// Blends the cursor over a picture whose top-left pixel is at `origin`
// (root coordinates).
void drawCursor(uint8_t* base, int width, int height, size_t bytesPerRow, int originX, int originY,
                const CursorImage& cursor);

// Bilinear BGRA scaling; false when the scaler cannot be made.
bool scaleBGRA(const uint8_t* src, int srcWidth, int srcHeight, size_t srcBytesPerRow, uint8_t* dst, int dstWidth,
               int dstHeight, size_t dstBytesPerRow);

}  // namespace kavio::x11
