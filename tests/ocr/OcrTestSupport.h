#pragma once
// Small pictures with known text for the OCR tests, drawn by ImageMagick.

#include <string>
#include <vector>

#include "TestSupport.h"

namespace kavio::test {

struct DrawnText {
    int x, y, size;  // y is the baseline
    std::string color, text;
};

// Draws the texts in DejaVu Sans on a plain background; fails the test when convert fails.
inline void drawTextImage(const fs::path& png, int width, int height, const std::string& background,
                          const std::vector<DrawnText>& texts) {
    std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " 'xc:" + background +
                      "' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    for (const auto& t : texts)
        cmd += " -pointsize " + std::to_string(t.size) + " -fill '" + t.color + "' -annotate +" + std::to_string(t.x) +
               "+" + std::to_string(t.y) + " '" + t.text + "'";
    auto r = runCommand(cmd + " '" + png.string() + "'");
    if (r.status != 0) throw std::runtime_error("convert failed: " + r.err);
}

}  // namespace kavio::test
