// The screen preparation step: every panel's text comes out dark on white.
#include <gtest/gtest.h>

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

TEST(ScreenImage, EnlargingKeepsTheAspectAndTheValues) {
    GrayImage g(100, 40);
    std::fill(g.pixels.begin(), g.pixels.end(), 200);
    GrayImage s = scaled(g, 1.15);
    EXPECT_EQ(s.width, 115);
    EXPECT_EQ(s.height, 46);
    for (uint8_t v : s.pixels) ASSERT_EQ(v, 200);
    EXPECT_EQ(scaled(g, 1.0).pixels, g.pixels);
}
