/*
 * The edges are half-open: right() and bottom() are one past the last pixel, so fromEdges(2, 3, 5,
 * 7) is 3 wide and 4 tall. The set operations return an all-zero rect when there is no overlap.
 */
#pragma once
// A rectangle of whole pixels of a picture; the origin is its top-left corner.

#include <algorithm>

namespace kavio::ocr {

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    // The width is widened to long long before multiplying, so large rectangles cannot overflow
    // int. Rectangles with a negative size count as area 0.
    long long area() const { return empty() ? 0 : static_cast<long long>(width) * height; }
    bool operator==(const PixelRect&) const = default;

    static PixelRect fromEdges(int left, int top, int right, int bottom) {
        return {left, top, right - left, bottom - top};
    }
    PixelRect intersected(const PixelRect& o) const {
        int l = std::max(x, o.x), t = std::max(y, o.y), r = std::min(right(), o.right()),
            b = std::min(bottom(), o.bottom());
        // Rectangles that only share an edge, where r equals l, do not intersect.
        return r > l && b > t ? fromEdges(l, t, r, b) : PixelRect{};
    }
    bool intersects(const PixelRect& o) const { return !intersected(o).empty(); }
    PixelRect united(const PixelRect& o) const {
        // An empty rectangle acts as the identity for union, so folding boxes can start from {}.
        if (empty()) return o;
        if (o.empty()) return *this;
        return fromEdges(std::min(x, o.x), std::min(y, o.y), std::max(right(), o.right()),
                         std::max(bottom(), o.bottom()));
    }
    // A negative dx or dy shrinks the rectangle and can leave it empty.
    PixelRect expanded(int dx, int dy) const { return {x - dx, y - dy, width + 2 * dx, height + 2 * dy}; }
    PixelRect clipped(int w, int h) const { return intersected({0, 0, w, h}); }
    PixelRect moved(int dx, int dy) const { return {x + dx, y + dy, width, height}; }
};

}  // namespace kavio::ocr
