#include "ocr/ScreenImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kavio::ocr {
namespace {

constexpr int kDark = 128;
// The background window is 25 x 25 pixels: wider than twice the strokes of
// 36 px bold headings, narrower than a 22 px status bar is tall plus its
// text's distance from the edges.
constexpr int kMedianRadius = 12;
// Differences below this are anti-aliasing or compression noise.
constexpr int kInkFloor = 10;
// Pale grey labels (a quarter of full contrast) come out nearly black.
constexpr int kInkGain = 3;

}  // namespace

GrayImage grayFromBGRA(const uint8_t* bgra, int width, int height, size_t bytesPerRow) {
    GrayImage out(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = bgra + static_cast<size_t>(y) * bytesPerRow;
        uint8_t* d = out.row(y);
        for (int x = 0; x < width; ++x, s += 4)
            d[x] = static_cast<uint8_t>((s[0] * 29 + s[1] * 150 + s[2] * 77 + 128) >> 8);
    }
    return out;
}

namespace {

// Median of the (2r+1)^2 window around every pixel (edges replicated, r < 32), by
// Huang's sliding histogram. A median wider than twice a stroke removes text
// but keeps the edges of panels, bubbles and bars where they are.
GrayImage medianFilter(const GrayImage& img, int r) {
    GrayImage out(img.width, img.height);
    const int n = (2 * r + 1) * (2 * r + 1), half = n / 2;
    auto clampX = [&](int x) { return std::clamp(x, 0, img.width - 1); };
    for (int y = 0; y < img.height; ++y) {
        std::array<int, 256> hist{};
        const uint8_t* rows[64];
        for (int dy = -r; dy <= r; ++dy) rows[dy + r] = img.row(std::clamp(y + dy, 0, img.height - 1));
        for (int k = 0; k <= 2 * r; ++k)
            for (int dx = -r; dx <= r; ++dx) ++hist[rows[k][clampX(dx)]];
        // `median` is the smallest level with more than half the window at or below it.
        int median = 0, below = 0;  // below = count of values < median
        while (below + hist[median] <= half) below += hist[median++];
        uint8_t* d = out.row(y);
        d[0] = static_cast<uint8_t>(median);
        for (int x = 1; x < img.width; ++x) {
            int xo = clampX(x - r - 1), xi = clampX(x + r);
            for (int k = 0; k <= 2 * r; ++k) {
                int vo = rows[k][xo], vi = rows[k][xi];
                --hist[vo];
                if (vo < median) --below;
                ++hist[vi];
                if (vi < median) ++below;
            }
            while (below > half) below -= hist[--median];
            while (below + hist[median] <= half) below += hist[median++];
            d[x] = static_cast<uint8_t>(median);
        }
    }
    return out;
}

// 2x2 box average, rounding the size up.
GrayImage halved(const GrayImage& img) {
    GrayImage out((img.width + 1) / 2, (img.height + 1) / 2);
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* a = img.row(2 * y);
        const uint8_t* b = img.row(std::min(img.height - 1, 2 * y + 1));
        uint8_t* d = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            int x0 = 2 * x, x1 = std::min(img.width - 1, 2 * x + 1);
            d[x] = static_cast<uint8_t>((a[x0] + a[x1] + b[x0] + b[x1] + 2) >> 2);
        }
    }
    return out;
}

}  // namespace

void normalizePolarity(GrayImage& img, Polarity polarity) {
    if (img.width == 0 || img.height == 0 || polarity == Polarity::unchanged) return;
    if (polarity == Polarity::global) {
        uint64_t sum = 0;
        for (uint8_t v : img.pixels) sum += v;
        if (sum / img.pixels.size() < kDark)
            for (auto& v : img.pixels) v = static_cast<uint8_t>(255 - v);
        return;
    }
    // Each pixel's background is the median around it. Ink is the
    // difference from that background, whichever way it goes, so light text
    // on a dark panel and dark text on a light one both come out dark on
    // white; the difference is amplified so pale labels read like body text.
    // The median runs at half resolution (a quarter of the work) and is read
    // back with bilinear interpolation.
    GrayImage bg = medianFilter(halved(img), kMedianRadius / 2);
    std::vector<int> bx0(img.width), bfx(img.width);
    for (int x = 0; x < img.width; ++x) {
        double sx = std::clamp((x + 0.5) / 2 - 0.5, 0.0, bg.width - 1.0);
        bx0[x] = static_cast<int>(sx);
        bfx[x] = static_cast<int>((sx - bx0[x]) * 256);
    }
    for (int y = 0; y < img.height; ++y) {
        double sy = std::clamp((y + 0.5) / 2 - 0.5, 0.0, bg.height - 1.0);
        int y0 = static_cast<int>(sy), y1 = std::min(bg.height - 1, y0 + 1);
        int fy = static_cast<int>((sy - y0) * 256);
        const uint8_t* a = bg.row(y0);
        const uint8_t* c = bg.row(y1);
        uint8_t* p = img.row(y);
        for (int x = 0; x < img.width; ++x) {
            int xa = bx0[x], xb = std::min(bg.width - 1, xa + 1);
            int top = a[xa] * (256 - bfx[x]) + a[xb] * bfx[x];
            int bottom = c[xa] * (256 - bfx[x]) + c[xb] * bfx[x];
            int b = (top * (256 - fy) + bottom * fy + (1 << 15)) >> 16;
            int v = p[x];
            int ink = b < kDark ? v - b : b - v;
            ink = std::clamp((ink - kInkFloor) * kInkGain, 0, 255);
            p[x] = static_cast<uint8_t>(255 - ink);
        }
    }
}

GrayImage scaled(const GrayImage& img, double factor) {
    if (factor == 1.0 || img.width == 0 || img.height == 0) return img;
    int w = std::max(1, static_cast<int>(std::lround(img.width * factor)));
    int h = std::max(1, static_cast<int>(std::lround(img.height * factor)));
    GrayImage out(w, h);
    // Bilinear, fixed point (8 fractional bits).
    std::vector<int> x0(w), fx(w);
    for (int x = 0; x < w; ++x) {
        double sx = std::max(0.0, (x + 0.5) / factor - 0.5);
        x0[x] = std::min(img.width - 1, static_cast<int>(sx));
        fx[x] = static_cast<int>((sx - x0[x]) * 256);
    }
    for (int y = 0; y < h; ++y) {
        double sy = std::max(0.0, (y + 0.5) / factor - 0.5);
        int y0 = std::min(img.height - 1, static_cast<int>(sy));
        int y1 = std::min(img.height - 1, y0 + 1);
        int fy = static_cast<int>((sy - y0) * 256);
        const uint8_t* a = img.row(y0);
        const uint8_t* b = img.row(y1);
        uint8_t* d = out.row(y);
        for (int x = 0; x < w; ++x) {
            int xa = x0[x], xb = std::min(img.width - 1, xa + 1);
            int top = a[xa] * (256 - fx[x]) + a[xb] * fx[x];
            int bottom = b[xa] * (256 - fx[x]) + b[xb] * fx[x];
            d[x] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
        }
    }
    return out;
}

GrayImage prepareScreenImage(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                             const PreprocessOptions& options) {
    GrayImage g = grayFromBGRA(bgra, width, height, bytesPerRow);
    normalizePolarity(g, options.polarity);
    return scaled(g, options.scale);
}

}  // namespace kavio::ocr
