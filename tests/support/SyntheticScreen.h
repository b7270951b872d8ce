#pragma once
// Deterministic desktop-like pictures for tests and benchmarks: a top bar, a
// sidebar and a window full of text drawn in a small bitmap font, which can
// be typed into, scrolled and switched for another window. The same seed
// and the same actions always give the same pixels.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Image.h"

namespace kavio::test {

class SyntheticScreen {
public:
    static constexpr int kGlyphW = 5, kGlyphH = 7, kScale = 2;
    static constexpr int kCellW = kGlyphW * kScale + 2, kCellH = kGlyphH * kScale + 4;
    static constexpr int kTopBar = 28, kSidebar = 240;

    SyntheticScreen(int width, int height, uint32_t seed = 1)
        : width_(width), height_(height), topBar_(std::min(kTopBar, height / 8)),
          sidebarW_(std::min(kSidebar, width / 5)), rng_(seed) {
        std::mt19937 fontRng(0x5eed);  // one font for every screen
        for (auto& g : font_)
            for (auto& row : g) row = static_cast<uint8_t>(fontRng() & 0x1F);
        newWindow();
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // Appends characters at the end of the text, wrapping lines.
    void typeCharacters(int n) {
        for (int i = 0; i < n; ++i) {
            if (lines_.empty() || static_cast<int>(lines_.back().size()) >= columns()) lines_.emplace_back();
            lines_.back().push_back(randomChar());
        }
        int overflow = static_cast<int>(lines_.size()) - rows();
        if (overflow > 0) lines_.erase(lines_.begin(), lines_.begin() + overflow);
    }

    // Moves the text up by n lines, new text coming in at the bottom.
    void scrollLines(int n) {
        for (int i = 0; i < n; ++i) {
            if (!lines_.empty()) lines_.erase(lines_.begin());
            lines_.push_back(randomLine());
        }
    }

    // Another window comes to the front: new colours, new text.
    void switchWindow() {
        ++window_;
        newWindow();
    }

    void render(PixelBuffer& out) const {
        out.lockForWriting();
        for (int y = 0; y < height_ && y < out.height(); ++y) {
            auto* row = reinterpret_cast<uint32_t*>(out.mutableRow(y));
            uint32_t bg = y < topBar_ ? 0xFF3C3F41u : 0;
            for (int x = 0; x < width_ && x < out.width(); ++x)
                row[x] = bg ? bg : (x < sidebarW_ ? sidebarColour() : backgroundColour());
        }
        // Sidebar entries, then the window's text.
        for (int r = 0; r < static_cast<int>(sidebar_.size()); ++r)
            drawText(out, sidebar_[r], 4, topBar_ + 4 + r * kCellH, 0xFF202020u, sidebarW_ - 4);
        for (int r = 0; r < static_cast<int>(lines_.size()); ++r)
            drawText(out, lines_[r], sidebarW_ + 8, topBar_ + 4 + r * kCellH, textColour(), width_);
        if (topBar_ >= kCellH) drawText(out, title_, 12, (topBar_ - kCellH) / 2 + 2, 0xFFE0E0E0u, width_);
        out.unlockForWriting();
    }

    Image image() const {
        PixelBuffer b(width_, height_);
        render(b);
        return Image::fromPixelBuffer(b);
    }

private:
    int columns() const { return std::max(1, (width_ - sidebarW_ - 16) / kCellW); }
    int rows() const { return std::max(1, (height_ - topBar_ - 8) / kCellH); }
    bool dark() const { return window_ % 3 == 2; }
    uint32_t backgroundColour() const { return dark() ? 0xFF1E1E1Eu : (window_ % 3 == 1 ? 0xFFFDF6E3u : 0xFFFFFFFFu); }
    uint32_t textColour() const { return dark() ? 0xFFD4D4D4u : 0xFF101010u; }
    uint32_t sidebarColour() const { return dark() ? 0xFF252526u : 0xFFE8E8E8u; }

    uint8_t randomChar() {
        // Words of 2-9 letters separated by spaces.
        if (wordLeft_ == 0) {
            wordLeft_ = 2 + static_cast<int>(rng_() % 8);
            return 0;
        }
        --wordLeft_;
        return static_cast<uint8_t>(1 + rng_() % (font_.size() - 1));
    }
    std::vector<uint8_t> randomLine() {
        std::vector<uint8_t> line;
        int len = static_cast<int>(rng_() % static_cast<unsigned>(columns()));
        for (int i = 0; i < len; ++i) line.push_back(randomChar());
        return line;
    }
    void newWindow() {
        lines_.clear();
        int filled = rows() * 3 / 4;
        for (int r = 0; r < filled; ++r) lines_.push_back(randomLine());
        sidebar_.clear();
        for (int r = 0; r < rows() / 2; ++r) {
            std::vector<uint8_t> entry;
            for (int i = 0, n = 4 + static_cast<int>(rng_() % 12); i < n; ++i) entry.push_back(randomChar());
            sidebar_.push_back(entry);
        }
        title_.clear();
        for (int i = 0; i < 30; ++i) title_.push_back(randomChar());
    }
    void drawText(PixelBuffer& out, const std::vector<uint8_t>& text, int x0, int y0, uint32_t colour, int xLimit) const {
        for (size_t c = 0; c < text.size(); ++c) {
            if (!text[c]) continue;
            int cx = x0 + static_cast<int>(c) * kCellW;
            if (cx + kCellW > std::min(xLimit, out.width())) break;
            const auto& glyph = font_[text[c]];
            for (int gy = 0; gy < kGlyphH; ++gy)
                for (int gx = 0; gx < kGlyphW; ++gx) {
                    if (!(glyph[gy] & (1 << gx))) continue;
                    for (int sy = 0; sy < kScale; ++sy) {
                        int y = y0 + gy * kScale + sy;
                        if (y < 0 || y >= out.height()) continue;
                        auto* row = reinterpret_cast<uint32_t*>(out.mutableRow(y));
                        for (int sx = 0; sx < kScale; ++sx) row[cx + gx * kScale + sx] = colour;
                    }
                }
        }
    }

    int width_, height_;
    int topBar_, sidebarW_;
    std::mt19937 rng_;
    std::array<std::array<uint8_t, kGlyphH>, 64> font_{};
    std::vector<std::vector<uint8_t>> lines_, sidebar_;
    std::vector<uint8_t> title_;
    int window_ = 0;
    int wordLeft_ = 0;
};

// A picture of its own for each index (its own text and window colours),
// for tests that must tell pictures apart.
inline Image numberedPicture(int width, int height, int index) {
    SyntheticScreen screen(width, height, static_cast<uint32_t>(1000 + index));
    for (int i = 0; i < index % 3; ++i) screen.switchWindow();
    return screen.image();
}

// Peak signal-to-noise ratio over the colour channels, in dB (99 when equal).
inline double psnr(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return 0;
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
        se += d * d;
        ++n;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

}  // namespace kavio::test
