#include "ocr/ScreenImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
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
// A step of this much grey between two cells is part of an edge when it runs
// straight for kEdgeRun cells (32 pixels): longer than any stroke of 36 px
// headings, shorter than the side of a window, a title bar or a panel.
constexpr int kEdgeStep = 40;
constexpr int kEdgeRun = 16;
// Pixels this close to the background of a narrow area's quadrant are that
// background (gradients of title bars and buttons stay within it).
constexpr int kNarrowMatch = 24;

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

EdgeMap findEdges(const GrayImage& half) {
    EdgeMap e;
    e.width = half.width;
    e.height = half.height;
    const size_t cells = static_cast<size_t>(e.width) * e.height;
    e.left.assign(cells, 0);
    e.above.assign(cells, 0);
    const int w = e.width, h = e.height;
    // Steps between a cell and its left neighbour, followed down the rows.
    std::vector<int> run(static_cast<size_t>(w), 0);
    auto closeColumn = [&](int x, int endRow) {
        if (run[x] >= kEdgeRun)
            for (int y = endRow - run[x]; y < endRow; ++y) e.left[static_cast<size_t>(y) * w + x] = 1;
        run[x] = 0;
    };
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = half.row(y);
        for (int x = 1; x < w; ++x) {
            if (std::abs(r[x] - r[x - 1]) >= kEdgeStep) ++run[x];
            else closeColumn(x, y);
        }
    }
    for (int x = 1; x < w; ++x) closeColumn(x, h);
    // Steps between a cell and the one above it, followed along the row.
    for (int y = 1; y < h; ++y) {
        const uint8_t* a = half.row(y - 1);
        const uint8_t* r = half.row(y);
        for (int x = 0; x < w;) {
            if (std::abs(r[x] - a[x]) < kEdgeStep) {
                ++x;
                continue;
            }
            int end = x;
            while (end < w && std::abs(r[end] - a[end]) >= kEdgeStep) ++end;
            const auto row = e.above.begin() + static_cast<long>(y) * w;
            if (end - x >= kEdgeRun) std::fill(row + x, row + end, 1);
            x = end;
        }
    }
    return e;
}

// Counts the edges inside windows of cells in constant time.
class EdgeCounter {
public:
    explicit EdgeCounter(const EdgeMap& e)
        : w_(e.width), h_(e.height), left_(table(e, e.left)), above_(table(e, e.above)) {}

    // Whether an edge parts the cells x0...x1, y0...y1 (clipped to the map).
    bool crossed(int x0, int y0, int x1, int y1) const {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w_ - 1), y1 = std::min(y1, h_ - 1);
        return sum(left_, x0 + 1, y0, x1, y1) + sum(above_, x0, y0 + 1, x1, y1) > 0;
    }

private:
    static std::vector<int> table(const EdgeMap& e, const std::vector<uint8_t>& marks) {
        std::vector<int> t(static_cast<size_t>(e.width + 1) * (e.height + 1), 0);
        const size_t stride = static_cast<size_t>(e.width) + 1;
        for (int y = 0; y < e.height; ++y)
            for (int x = 0, row = 0; x < e.width; ++x) {
                row += marks[static_cast<size_t>(y) * e.width + x];
                t[(y + 1) * stride + x + 1] = t[y * stride + x + 1] + row;
            }
        return t;
    }
    int sum(const std::vector<int>& t, int x0, int y0, int x1, int y1) const {
        if (x1 < x0 || y1 < y0) return 0;
        auto at = [&](int x, int y) { return t[static_cast<size_t>(y) * (w_ + 1) + x]; };
        return at(x1 + 1, y1 + 1) - at(x0, y1 + 1) - at(x1 + 1, y0) + at(x0, y0);
    }
    int w_, h_;
    std::vector<int> left_, above_;
};

}  // namespace

void normalizePolarity(GrayImage& img, Polarity polarity, EdgeMap* edgesOut) {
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
    const GrayImage half = halved(img);
    const GrayImage bg = medianFilter(half, kMedianRadius / 2);
    EdgeMap edges = findEdges(half);

    // The median is another area's wherever the area a pixel lies in fills
    // less than half of its window: in the corners of a window, under its
    // title bar, right beside its frame, at the ends of a bar or a button.
    // There the background would be taken for ink and stick to the first
    // letters of the lines. Such a cell's window crosses an edge; windows of
    // the same size that have the cell in a corner and cross none
    // (quadrants) lie in the cell's own area, and their medians replace the
    // centre's where they judge the polarity the other way. In areas too
    // narrow for them (bars, buttons, tabs), quadrants of half the size do.
    // Cells an edge runs along (no quadrant is clear of it) take whichever
    // background is nearest their own grey.
    const int r = kMedianRadius / 2;
    const GrayImage narrowBg = medianFilter(half, r / 2);
    const EdgeCounter counter(edges);
    constexpr int kNone = -1, kBesideEdge = -2;
    // Per cell: kNone, kBesideEdge, or the cell of a clear quadrant's median
    // (in `bg`, or in `narrowBg` plus kNarrow).
    const int kNarrow = bg.width * bg.height;
    std::vector<int> quadrant(static_cast<size_t>(kNarrow), kNone);
    auto clearQuadrant = [&](int cx, int cy, int radius, const GrayImage& medians) {
        int chosen = kNone;
        for (int qy : {cy - radius, cy + radius})
            for (int qx : {cx - radius, cx + radius}) {
                if (qx < 0 || qy < 0 || qx >= bg.width || qy >= bg.height ||
                    counter.crossed(qx - radius, qy - radius, qx + radius, qy + radius))
                    continue;
                const int cell = qy * bg.width + qx;
                auto dark = [&](int c) { return medians.pixels[static_cast<size_t>(c)] < kDark; };
                if (chosen == kNone) chosen = cell;
                else if (dark(cell) != dark(chosen)) return kNone;  // the clear quadrants disagree
            }
        return chosen;
    };
    for (int cy = 0; cy < bg.height; ++cy)
        for (int cx = 0; cx < bg.width; ++cx) {
            if (!counter.crossed(cx - r, cy - r, cx + r, cy + r)) continue;
            auto& q = quadrant[static_cast<size_t>(cy) * bg.width + cx];
            if ((q = clearQuadrant(cx, cy, r, bg)) != kNone) continue;
            if (const int narrow = clearQuadrant(cx, cy, r / 2, narrowBg); narrow != kNone) q = kNarrow + narrow;
            else if (edges.leftOf(cx, cy) || (cx + 1 < bg.width && edges.leftOf(cx + 1, cy)) || edges.aboveOf(cx, cy) ||
                     (cy + 1 < bg.height && edges.aboveOf(cx, cy + 1)))
                q = kBesideEdge;
        }
    auto cornerMedians = [&](int cx, int cy, int out[4]) {
        int n = 0;
        for (int qy : {std::max(0, cy - r), std::min(bg.height - 1, cy + r)})
            for (int qx : {std::max(0, cx - r), std::min(bg.width - 1, cx + r)}) out[n++] = bg.row(qy)[qx];
    };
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
            const int cx = std::min(bg.width - 1, x / 2), cy = std::min(bg.height - 1, y / 2);
            const int q = quadrant[static_cast<size_t>(cy) * bg.width + cx];
            int other = b;
            if (q >= kNarrow) {
                // Only the area's own background: text would sway so small a window.
                const int narrow = narrowBg.pixels[static_cast<size_t>(q - kNarrow)];
                if (std::abs(narrow - v) <= kNarrowMatch) other = narrow;
            } else if (q >= 0) {
                other = bg.pixels[static_cast<size_t>(q)];
            } else if (q == kBesideEdge) {
                int corners[4];
                cornerMedians(cx, cy, corners);
                for (int corner : corners)
                    if (std::abs(corner - v) < std::abs(other - v)) other = corner;
            }
            if ((other < kDark) != (b < kDark)) b = other;
            int ink = b < kDark ? v - b : b - v;
            ink = std::clamp((ink - kInkFloor) * kInkGain, 0, 255);
            p[x] = static_cast<uint8_t>(255 - ink);
        }
    }
    if (edgesOut) *edgesOut = std::move(edges);
}

ScreenRegions enclosedRegions(const EdgeMap& edges) {
    ScreenRegions out;
    out.width = edges.width;
    out.height = edges.height;
    out.label.assign(static_cast<size_t>(out.width) * out.height, -1);
    std::vector<int> pending;
    for (int start = 0; start < static_cast<int>(out.label.size()); ++start) {
        if (out.label[static_cast<size_t>(start)] >= 0) continue;
        const int id = out.count++;
        out.label[static_cast<size_t>(start)] = id;
        pending.push_back(start);
        while (!pending.empty()) {
            const int cell = pending.back();
            pending.pop_back();
            const int x = cell % out.width, y = cell / out.width;
            auto visit = [&](int next, bool open) {
                if (open && out.label[static_cast<size_t>(next)] < 0) {
                    out.label[static_cast<size_t>(next)] = id;
                    pending.push_back(next);
                }
            };
            if (x > 0) visit(cell - 1, !edges.leftOf(x, y));
            if (x + 1 < out.width) visit(cell + 1, !edges.leftOf(x + 1, y));
            if (y > 0) visit(cell - out.width, !edges.aboveOf(x, y));
            if (y + 1 < out.height) visit(cell + out.width, !edges.aboveOf(x, y + 1));
        }
    }
    return out;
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
