#pragma once
// Small pictures with known text for the OCR tests, drawn by ImageMagick.

#include <string>
#include <utility>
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

// Two terminals side by side on a dark desktop, drawn as a window manager
// and a terminal draw them: a frame, a title bar, the first line right under
// it and every line 3 pixels from the frame. In a 1000x300 picture: the
// light one at x 20...480 in a 16 px font, the dark one at x 492...980 in a
// 13 px font, so that their lines share heights. Fails the test when
// convert fails.
struct Terminal {
    int left, right;
};
inline constexpr Terminal kLightTerminal{20, 480}, kDarkTerminal{492, 980};

inline void drawTerminals(const fs::path& png, const std::vector<std::string>& light,
                          const std::vector<std::string>& dark) {
    auto rect = [](const char* fill, int l, int t, int r, int b) {
        return std::string(" -fill '") + fill + "' -draw 'rectangle " + std::to_string(l) + "," + std::to_string(t) +
               " " + std::to_string(r) + "," + std::to_string(b) + "'";
    };
    auto text = [](int x, size_t y, const std::string& line) {
        return " -annotate +" + std::to_string(x) + "+" + std::to_string(y) + " '" + line + "'";
    };
    std::string cmd = "convert -size 1000x300 xc:'#202428'";
    for (auto [t, background] : {std::pair{kLightTerminal, "white"}, std::pair{kDarkTerminal, "#1e1e1e"}})
        cmd += rect("#595959", t.left, 20, t.right, 280) + rect("#9fbde0", t.left + 1, 21, t.right - 1, 40) +
               rect(background, t.left + 1, 41, t.right - 1, 279);
    cmd += " -font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf -pointsize 16 -fill black";
    for (size_t i = 0; i < light.size(); ++i)
        cmd += text(kLightTerminal.left + 4, 55 + 20 * i, light[i]);
    cmd += " -pointsize 13 -fill '#d4d4d4'";
    for (size_t i = 0; i < dark.size(); ++i)
        cmd += text(kDarkTerminal.left + 4, 53 + 16 * i, dark[i]);
    auto r = runCommand(cmd + " '" + png.string() + "'");
    if (r.status != 0) throw std::runtime_error("convert failed: " + r.err);
}

}  // namespace kavio::test
