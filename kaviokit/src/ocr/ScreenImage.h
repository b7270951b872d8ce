#pragma once
// Turns a BGRA screen picture into the grey image the recognizer reads best:
// dark text on a light background everywhere (dark themes, dark panels and
// coloured bubbles are inverted region by region), optionally enlarged so
// small UI fonts reach the x-height the recognizer was trained on.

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

// Luminance of BGRA pixels (ITU-R BT.601 weights).
GrayImage grayFromBGRA(const uint8_t* bgra, int width, int height, size_t bytesPerRow);

// Inverts the parts of `image` whose background is dark, in place.
void normalizePolarity(GrayImage& image, Polarity polarity);

GrayImage scaled(const GrayImage& image, double factor);

GrayImage prepareScreenImage(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                             const PreprocessOptions& options);

}  // namespace kavio::ocr
