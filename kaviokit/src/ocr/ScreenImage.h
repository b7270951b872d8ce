#pragma once
// Turns a BGRA screen picture into the grey image the recognizer reads best:
// dark text on a light background everywhere (dark themes, dark panels and
// coloured bubbles are inverted region by region), optionally enlarged so
// small UI fonts reach the x-height the recognizer was trained on. Also finds
// the long straight edges of a screen (window frames, title bars, panel
// borders) and the areas they enclose, which are read one by one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavio::ocr {

struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width bytes per row

    GrayImage() = default;
    GrayImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
    uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * width; }
    const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width; }
};

enum class Polarity {
    unchanged,  // as drawn
    global,     // the whole picture inverted when its mean is dark
    regional,   // each region inverted when its own background is dark
};

struct PreprocessOptions {
    Polarity polarity = Polarity::regional;
    // Enlargement factor (1 = none); bilinear.
    double scale = 1.0;
};

// Long straight edges between areas of different grey, found at half
// resolution: cell (x, y) covers the pixels 2x...2x+1, 2y...2y+1.
struct EdgeMap {
    int width = 0, height = 0;  // cells
    std::vector<uint8_t> left;   // 1: an edge between cell (x, y) and cell (x - 1, y)
    std::vector<uint8_t> above;  // 1: an edge between cell (x, y) and cell (x, y - 1)

    bool leftOf(int x, int y) const { return left[static_cast<size_t>(y) * width + x] != 0; }
    bool aboveOf(int x, int y) const { return above[static_cast<size_t>(y) * width + x] != 0; }
};

// The areas that edges enclose (a window's content, its title bar, the
// desktop around the windows): a label per cell of the edge map.
struct ScreenRegions {
    int width = 0, height = 0;  // cells
    int count = 0;
    std::vector<int> label;  // 0...count-1

    int at(int x, int y) const { return label[static_cast<size_t>(y) * width + x]; }
};

// Luminance of BGRA pixels (ITU-R BT.601 weights).
GrayImage grayFromBGRA(const uint8_t* bgra, int width, int height, size_t bytesPerRow);

// Inverts the parts of `image` whose background is dark, in place. With
// regional polarity, `edges` (when given) receives the edges it judged by.
void normalizePolarity(GrayImage& image, Polarity polarity, EdgeMap* edges = nullptr);

// Cells joined by any path that crosses no edge share a label.
ScreenRegions enclosedRegions(const EdgeMap& edges);

GrayImage scaled(const GrayImage& image, double factor);

GrayImage prepareScreenImage(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                             const PreprocessOptions& options);

}  // namespace kavio::ocr
