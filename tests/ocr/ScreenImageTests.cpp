// The screen preparation step: every panel's text comes out dark on white.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ocr/ScreenImage.h"

using namespace kavio::ocr;

namespace {

struct Panel {
    const char* name;
    uint8_t background, ink;
};
void PrintTo(const Panel& p, std::ostream* os) { *os << p.name; }

// A 120x60 panel of one grey with a 2-pixel vertical stroke in the middle,
// as BGRA.
std::vector<uint8_t> panel(const Panel& p, int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t v = (x == w / 2 || x == w / 2 + 1) && y > 10 && y < h - 10 ? p.ink : p.background;
            uint8_t* q = &px[(static_cast<size_t>(y) * w + x) * 4];
            q[0] = q[1] = q[2] = v;
            q[3] = 255;
        }
    return px;
}

class PanelPolarity : public ::testing::TestWithParam<Panel> {};

}  // namespace

TEST_P(PanelPolarity, InkBecomesDarkAndBackgroundWhite) {
    const int w = 120, h = 60;
    auto px = panel(GetParam(), w, h);
    GrayImage g = prepareScreenImage(px.data(), w, h, w * 4, {Polarity::regional, 1.0});
    ASSERT_EQ(g.width, w);
    EXPECT_LE(g.row(h / 2)[w / 2], 64) << GetParam().name;
    EXPECT_GE(g.row(h / 2)[10], 240) << GetParam().name;
    EXPECT_GE(g.row(5)[w / 2], 240) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ScreenImage, PanelPolarity,
                         ::testing::Values(Panel{"black on white", 255, 0}, Panel{"white on black", 30, 230},
                                           Panel{"pale grey label", 243, 155}, Panel{"dark grey sidebar", 37, 111},
                                           Panel{"white on blue bubble", 89, 255}),
                         [](const auto& info) { return std::to_string(info.index); });

namespace {

// A window on a desktop as a window manager draws it: a 1-pixel frame, a
// 20-pixel title bar, and the first letter's stem 3 pixels from the frame,
// 2 pixels under the title bar, as terminals put their first line.
struct Window {
    const char* name;
    uint8_t desktop, content, ink;
    int shift;  // pixels right and down: the window on even or odd cells
};
void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

constexpr int kSceneWidth = 240, kSceneHeight = 140;
constexpr uint8_t kFrame = 89, kTitle = 190;

// The window's frame spans x 40...159, y 20...109 before the shift; a
// second window (when asked for) x 170...229.
std::vector<uint8_t> desktop(const Window& w, bool second = false) {
    std::vector<uint8_t> px(static_cast<size_t>(kSceneWidth) * kSceneHeight * 4);
    for (int y = 0; y < kSceneHeight; ++y)
        for (int x = 0; x < kSceneWidth; ++x) {
            const int X = x - w.shift, Y = y - w.shift;
            auto in = [&](int l, int t, int r, int b) { return X >= l && X < r && Y >= t && Y < b; };
            uint8_t v = w.desktop;
            for (int left : second ? std::vector<int>{40, 170} : std::vector<int>{40}) {
                const int right = left == 40 ? 160 : 230;
                if (in(left, 20, right, 110)) v = kFrame;
                if (in(left + 1, 21, right - 1, 41)) v = kTitle;
                if (in(left + 1, 41, right - 1, 109)) v = w.content;
            }
            if (in(44, 43, 46, 56)) v = w.ink;
            uint8_t* q = &px[(static_cast<size_t>(y) * kSceneWidth + x) * 4];
            q[0] = q[1] = q[2] = v;
            q[3] = 255;
        }
    return px;
}

class WindowEdges : public ::testing::TestWithParam<Window> {};

}  // namespace

// The background of a window's corner, of the strip between its frame and
// its first letters and of the rows right under its title bar is the
// window's own: judged by the desktop or the title bar around it, it came
// out as ink stuck to the first letters ("econd" for "second").
TEST_P(WindowEdges, KeepTheWindowsOwnBackground) {
    const Window& w = GetParam();
    auto px = desktop(w);
    GrayImage g = prepareScreenImage(px.data(), kSceneWidth, kSceneHeight, kSceneWidth * 4, {Polarity::regional, 1.0});
    auto at = [&](int x, int y) { return g.row(y + w.shift)[x + w.shift]; };
    EXPECT_LE(at(44, 50), 64) << "the stem";
    for (int y = 41; y < 56; ++y)
        for (int x = 41; x < 44; ++x) ASSERT_GE(at(x, y), 200) << "beside the frame at " << x << "," << y;
    for (int y = 41; y < 43; ++y)
        for (int x = 46; x < 60; ++x) ASSERT_GE(at(x, y), 200) << "under the title bar at " << x << "," << y;
    EXPECT_GE(at(100, 80), 240) << "inside";
    EXPECT_GE(at(10, 60), 240) << "the desktop";
}

INSTANTIATE_TEST_SUITE_P(ScreenImage, WindowEdges,
                         ::testing::Values(Window{"light window, dark desktop, even cells", 35, 255, 0, 0},
                                           Window{"light window, dark desktop, odd cells", 35, 255, 0, 1},
                                           Window{"dark window, light desktop, even cells", 240, 30, 212, 0},
                                           Window{"dark window, light desktop, odd cells", 240, 30, 212, 1}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(ScreenImage, FramesEncloseRegions) {
    const Window w{"two windows", 35, 255, 0, 0};
    auto px = desktop(w, true);
    GrayImage g = grayFromBGRA(px.data(), kSceneWidth, kSceneHeight, kSceneWidth * 4);
    EdgeMap edges;
    normalizePolarity(g, Polarity::regional, &edges);
    ScreenRegions regions = enclosedRegions(edges);
    auto region = [&](int x, int y) { return regions.at(x / 2, y / 2); };
    const int outside = region(4, 4), first = region(100, 90), second = region(200, 90);
    EXPECT_EQ(region(60, 50), first);
    EXPECT_EQ(region(180, 100), second);
    EXPECT_EQ(region(234, 130), outside);
    EXPECT_NE(first, second);
    EXPECT_NE(first, outside);
    EXPECT_NE(second, outside);
}

TEST(ScreenImage, EnlargingKeepsTheAspectAndTheValues) {
    GrayImage g(100, 40);
    std::fill(g.pixels.begin(), g.pixels.end(), 200);
    GrayImage s = scaled(g, 1.15);
    EXPECT_EQ(s.width, 115);
    EXPECT_EQ(s.height, 46);
    for (uint8_t v : s.pixels) ASSERT_EQ(v, 200);
    EXPECT_EQ(scaled(g, 1.0).pixels, g.pixels);
}
