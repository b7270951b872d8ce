// The pixel analysis behind incremental recognition, on pictures made of
// coloured blocks standing for words: what changed, what moved, what is new.
#include <gtest/gtest.h>

#include <random>

#include "ocr/FrameChange.h"

using namespace kavio;
using namespace kavio::ocr;

namespace {

constexpr int W = 640, H = 480;

void fill(Image& img, const PixelRect& r, uint32_t bgr) {
    for (int y = std::max(0, r.y); y < std::min(img.height, r.bottom()); ++y)
        for (int x = std::max(0, r.x); x < std::min(img.width, r.right()); ++x) {
            uint8_t* p = img.row(y) + x * 4;
            p[0] = bgr & 0xFF;
            p[1] = (bgr >> 8) & 0xFF;
            p[2] = (bgr >> 16) & 0xFF;
            p[3] = 255;
        }
}

Image blank(uint32_t bgr = 0xFFFFFF) {
    Image img(W, H);
    fill(img, {0, 0, W, H}, bgr);
    return img;
}

// Lines of "words": blocks of random grey texture 10 px tall, 18 px apart,
// inside `pane`, the first line at pane.y + 4 - offset (lines above the pane
// are not drawn). Returns the word boxes drawn.
std::vector<PixelRect> drawLines(Image& img, const PixelRect& pane, int firstLine, int offset, int count) {
    std::vector<PixelRect> boxes;
    for (int i = 0; i < count; ++i) {
        int line = firstLine + i;
        int y = pane.y + 4 + i * 18 - offset;
        std::mt19937 rng(static_cast<uint32_t>(line * 7919 + 13));  // a line looks the same wherever it is
        int x = pane.x + 6;
        while (x < pane.right() - 60) {
            int w = 20 + static_cast<int>(rng() % 40);
            PixelRect word{x, y, w, 10};
            if (word.y >= pane.y && word.bottom() <= pane.bottom()) {
                for (int yy = 0; yy < 10; ++yy)
                    for (int xx = 0; xx < w; ++xx) {
                        uint32_t g = 40 + rng() % 120;
                        fill(img, {x + xx, y + yy, 1, 1}, g | g << 8 | g << 16);
                    }
                boxes.push_back(word);
            } else {
                for (int k = 0; k < 10 * w; ++k) rng();
            }
            x += w + 8;
        }
    }
    return boxes;
}

}  // namespace

TEST(FrameChange, SamePicturesAndAlphaOnlyDifferencesAreIdentical) {
    Image a = blank();
    drawLines(a, {0, 0, W, H}, 0, 0, 20);
    Image b = a;
    for (size_t i = 3; i < b.pixels.size(); i += 4) b.pixels[i] = 0;  // capture leaves alpha undefined
    FrameChange change(a, b);
    EXPECT_TRUE(change.identical());
    EXPECT_EQ(change.changedShare(), 0.0);
    EXPECT_TRUE(change.newContent({}, {}).empty());
    EXPECT_TRUE(change.shifts().empty());
    EXPECT_THROW(FrameChange(a, Image(W, H + 1)), std::invalid_argument);
}

// Ten lines of words, then a word typed below them.
struct TypedWord {
    Image a = blank(), b;
    std::vector<PixelRect> words;
    PixelRect typed{300, 4 + 10 * 18, 45, 10};
    TypedWord() {
        words = drawLines(a, {0, 0, W, H}, 0, 0, 10);
        b = a;
        fill(b, typed, 0x202020);
    }
};

TEST(FrameChange, TypedWordIsTheOnlyNewContent) {
    TypedWord t;
    const auto& [a, b, words, typed] = t;
    FrameChange change(a, b);
    EXPECT_FALSE(change.identical());
    EXPECT_TRUE(change.shifts().empty());
    auto areas = change.newContent(words, words);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0], typed);
    // Old words stay where they were.
    for (const auto& w : words) EXPECT_TRUE(change.carried(w, 0));
}

// Told where the pictures may differ (a compositor's damage), only the
// tiles there are compared: what changed there is found as by a full
// comparison, and nothing is looked for elsewhere.
TEST(FrameChange, ToldWhereToLookItComparesThereAlone) {
    TypedWord t;
    const auto& [a, b, words, typed] = t;
    const std::vector<PixelRect> told{{296, 180, 60, 20}};
    FrameChange there(a, b, &told);
    FrameChange whole(a, b);
    EXPECT_EQ(there.changedShare(), whole.changedShare());
    EXPECT_EQ(there.newContent(words, words), whole.newContent(words, words));
    // Areas partly outside the picture are clipped, not read past.
    const std::vector<PixelRect> beyond{{-50, -50, 100, 100}, {W - 10, H - 10, 100, 100}};
    EXPECT_TRUE(FrameChange(a, b, &beyond).identical());
    // A change the source did not tell of is not looked for.
    const std::vector<PixelRect> elsewhere{{0, 400, 64, 64}};
    EXPECT_TRUE(FrameChange(a, b, &elsewhere).identical());
    const std::vector<PixelRect> nothing;
    EXPECT_TRUE(FrameChange(a, b, &nothing).identical());
}

struct ScrollCase {
    const char* name;
    int lines;  // towards the end; negative: back
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class Scrolling : public ::testing::TestWithParam<ScrollCase> {};

// A pane scrolls beside a sidebar that does not: the shift is found, the old
// words are found again where they moved, and only the exposed band is new.
TEST_P(Scrolling, ShiftFoundAndOnlyTheExposedBandIsNew) {
    const PixelRect sidebar{0, 0, 120, H}, pane{120, 20, W - 120, H - 20};
    const int rows = (pane.height - 8) / 18;
    const int scroll = GetParam().lines;
    Image a = blank(), b = blank();
    fill(a, sidebar, 0xE0E0E0);
    fill(b, sidebar, 0xE0E0E0);
    auto side = drawLines(a, sidebar, 1000, 0, 20);
    drawLines(b, sidebar, 1000, 0, 20);
    const int first = 100;
    auto before = drawLines(a, pane, first, 0, rows);
    drawLines(b, pane, first + scroll, 0, rows);

    FrameChange change(a, b);
    ASSERT_EQ(change.shifts().size(), 1u);
    EXPECT_EQ(change.shifts()[0].offset, scroll * 18);
    EXPECT_GE(change.shifts()[0].area.x, sidebar.right() - FrameChange::kTile);

    std::vector<PixelRect> kept;
    for (const auto& w : before) {
        PixelRect now = w.moved(0, -scroll * 18);
        bool visible = now.y >= pane.y + 4 && now.bottom() <= pane.y + 4 + rows * 18;
        EXPECT_EQ(change.carried(w, scroll * 18), visible) << w.x << "," << w.y;
        if (visible) kept.push_back(now);
    }
    for (const auto& w : side) EXPECT_TRUE(change.carried(w, 0));
    kept.insert(kept.end(), side.begin(), side.end());

    std::vector<PixelRect> previousText = before;
    previousText.insert(previousText.end(), side.begin(), side.end());
    auto areas = change.newContent(kept, previousText);
    ASSERT_FALSE(areas.empty());
    PixelRect all;
    for (const auto& r : areas) all = all.united(r);
    // The band of |scroll| new lines at the bottom (or the top when going back).
    const int band = std::abs(scroll) * 18;
    EXPECT_LE(all.height, band + 18) << GetParam().name;
    if (scroll > 0) EXPECT_GE(all.y, pane.y + 4 + rows * 18 - band - 18);
    else EXPECT_LE(all.bottom(), pane.y + 4 + band + 18);
    EXPECT_GE(all.x, pane.x);
}

INSTANTIATE_TEST_SUITE_P(FrameChange, Scrolling,
                         ::testing::Values(ScrollCase{"down3", 3}, ScrollCase{"down12", 12}, ScrollCase{"back5", -5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Moved content that was text and is no longer accounted for by a kept word
// is new content; moved content that was not text is not.
TEST(FrameChange, MovedTextWithoutAKeptWordIsNewContent) {
    const PixelRect pane{0, 0, W, H};
    Image a = blank(), b = blank();
    auto before = drawLines(a, pane, 0, 0, 25);
    drawLines(b, pane, 2, 0, 25);
    FrameChange change(a, b);
    ASSERT_EQ(change.shifts().size(), 1u);
    // Nothing kept, the old words known as text: every moved word is new.
    auto areas = change.newContent({}, before);
    PixelRect all;
    for (const auto& r : areas) all = all.united(r);
    EXPECT_LE(all.y, 4 + 18);
    EXPECT_GE(all.bottom(), H - 40);
    // Nothing known as text: only the two exposed lines are.
    auto exposed = change.newContent({}, {});
    PixelRect band;
    for (const auto& r : exposed) band = band.united(r);
    EXPECT_GE(band.y, 4 + 23 * 18 - 18);
}
