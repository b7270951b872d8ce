/*
 * Pixel helpers for 32-bit BGRA pictures given as a base pointer plus a row stride. They force
 * alpha to opaque, read the XFixes cursor, blend it over a picture clipped to the picture's edges,
 * and scale with libswscale. None of them allocates the destination; callers pass height rows of
 * bytesPerRow bytes each.
 */
#include "backends/x11/PixelOps.h"

#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace kavio::x11 {

// Sets the top byte of each 32-bit pixel word, which on a little-endian host is the fourth byte in
// memory, the alpha of BGRA. Bytes past width*4 in a row are left untouched.
void makeOpaque(uint8_t* base, int width, int height, size_t bytesPerRow) {
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(base + static_cast<size_t>(y) * bytesPerRow);
        for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;
    }
}

// Returns nullopt when the pixel array is shorter than width*height, so pixels holds exactly that
// many values whenever a cursor is returned.
std::optional<CursorImage> fetchCursor(const XcbConnection& x) {
    if (!x.hasXfixes()) return std::nullopt;
    auto r = reply(x.get(), xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(x.get()));
    if (!r) return std::nullopt;
    CursorImage c;
    c.x = r->x;
    c.y = r->y;
    c.width = r->width;
    c.height = r->height;
    c.xhot = r->xhot;
    c.yhot = r->yhot;
    c.serial = r->cursor_serial;
    const uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    if (n < c.width * c.height) return std::nullopt;
    c.pixels.assign(p, p + static_cast<size_t>(c.width) * c.height);
    return c;
}

void drawCursor(uint8_t* base, int width, int height, size_t bytesPerRow, int originX, int originY,
                const CursorImage& cursor) {
    const CaptureRect b = cursor.bounds();
    // Clips the cursor rectangle to the picture, in picture coordinates; an empty range draws
    // nothing. Example: origin (0,0), picture 100 wide, cursor bounds x 95 width 16: x0=95,
    // x1=100, reading cursor columns 0 to 4.
    const int x0 = std::max(b.x - originX, 0), y0 = std::max(b.y - originY, 0);
    const int x1 = std::min(b.x + b.width - originX, width), y1 = std::min(b.y + b.height - originY, height);
    for (int y = y0; y < y1; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(base + static_cast<size_t>(y) * bytesPerRow);
        const uint32_t* src = cursor.pixels.data() + static_cast<size_t>(y + originY - b.y) * cursor.width;
        for (int x = x0; x < x1; ++x) {
            uint32_t s = src[x + originX - b.x];
            uint32_t a = s >> 24;
            // Fully transparent cursor pixels leave the destination as it is.
            if (a == 0) continue;
            uint32_t d = row[x];
            uint32_t out = 0xff000000u;
            // Premultiplied source over an opaque destination, per channel.
            for (int shift = 0; shift <= 16; shift += 8) {
                uint32_t sc = (s >> shift) & 0xff, dc = (d >> shift) & 0xff;
                // The +127 rounds the division. Example: sc=100, a=128, dc=200 gives
                // 200*127=25400, plus 127 is 25527, divided by 255 is 100, so v=200. The min caps
                // sums above 255.
                uint32_t v = sc + (dc * (255 - a) + 127) / 255;
                out |= std::min(v, 255u) << shift;
            }
            row[x] = out;
        }
    }
}

bool scaleBGRA(const uint8_t* src, int srcWidth, int srcHeight, size_t srcBytesPerRow, uint8_t* dst, int dstWidth,
               int dstHeight, size_t dstBytesPerRow) {
    // Equal sizes are a plain row copy, and no scaler context is made.
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        for (int y = 0; y < dstHeight; ++y)
            std::memcpy(dst + y * dstBytesPerRow, src + y * srcBytesPerRow, static_cast<size_t>(dstWidth) * 4);
        return true;
    }
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> ctx(
        sws_getContext(srcWidth, srcHeight, AV_PIX_FMT_BGRA, dstWidth, dstHeight, AV_PIX_FMT_BGRA,
                       SWS_BILINEAR, nullptr, nullptr, nullptr),
        &sws_freeContext);
    if (!ctx) return false;
    const uint8_t* srcPlanes[] = {src};
    const int srcStrides[] = {static_cast<int>(srcBytesPerRow)};
    uint8_t* dstPlanes[] = {dst};
    const int dstStrides[] = {static_cast<int>(dstBytesPerRow)};
    // sws_scale returns the height of the slice it wrote, so success means every destination row
    // was produced.
    return sws_scale(ctx.get(), srcPlanes, srcStrides, 0, srcHeight, dstPlanes, dstStrides) == dstHeight;
}

}  // namespace kavio::x11
