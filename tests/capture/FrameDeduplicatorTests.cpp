// The duplicate-frame test: 64 single-pixel samples and 8 x 8 pixel cells per frame.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kavio/capture/FrameDeduplicator.h"

using namespace kavio;

namespace {

// A grey buffer; `changed` sample points (in row-major grid order) get a
// brightness `delta` higher.
std::unique_ptr<PixelBuffer> makeBuffer(int w, int h, uint8_t grey, int changed = 0, int delta = 0) {
    auto b = std::make_unique<PixelBuffer>(w, h);
    std::memset(b->mutableBaseAddress(), grey, b->byteCount());
    for (int i = 0; i < changed; ++i) {
        int r = i / 8, c = i % 8;
        int y = (h / 8) * r + h / 16, x = (w / 8) * c + w / 16;
        uint8_t* p = b->mutableRow(y) + x * 4;
        p[0] = p[1] = p[2] = static_cast<uint8_t>(grey + delta);
    }
    return b;
}

void fillRect(PixelBuffer& b, int x, int y, int w, int h, uint8_t grey) {
    for (int row = y; row < y + h; ++row) std::memset(b.mutableRow(row) + x * 4, grey, static_cast<size_t>(w) * 4);
}

}  // namespace

TEST(FrameDeduplicator, HashSamplesTheCellCentres) {
    PixelBuffer b(160, 80);
    // Sample (r=2, c=3): y = 10*2 + 5 = 25, x = 20*3 + 10 = 70; brightness (30+60+90)/3 = 60.
    uint8_t* p = b.mutableRow(25) + 70 * 4;
    p[0] = 30, p[1] = 60, p[2] = 90, p[3] = 255;  // alpha is ignored
    auto h = FrameDeduplicator::computeHash(b);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h[2 * 8 + 3], 60);
    int nonZero = 0;
    for (auto v : h) nonZero += v != 0;
    EXPECT_EQ(nonZero, 1);
    // Truncating division: (1 + 1 + 0) / 3 = 0.
    p[0] = 1, p[1] = 1, p[2] = 0;
    EXPECT_EQ(FrameDeduplicator::computeHash(b)[19], 0);
}

struct ThresholdCase {
    const char* name;
    int changed;
    int delta;
    bool isNew;
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }
class DeduplicatorThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// With the coordinator's thresholds (8 %, 10 levels) a frame is new from 6 of 64 changed samples.
TEST_P(DeduplicatorThreshold, SecondFrameAgainstTheFirst) {
    const auto& c = GetParam();
    FrameDeduplicator d(0.08f, 10);
    EXPECT_TRUE(d.shouldCapture(*makeBuffer(1920, 1080, 100), 1));  // the first is always new
    EXPECT_EQ(d.shouldCapture(*makeBuffer(1920, 1080, 100, c.changed, c.delta), 1), c.isNew) << c.name;
    auto s = d.statistics();
    EXPECT_EQ(s.captured, c.isNew ? 2 : 1);
    EXPECT_EQ(s.skipped, c.isNew ? 0 : 1);
    EXPECT_FLOAT_EQ(s.skipRate, c.isNew ? 0.0f : 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeduplicatorThreshold,
                         ::testing::Values(ThresholdCase{"identical", 0, 0, false},
                                           ThresholdCase{"five of 64", 5, 50, false},
                                           ThresholdCase{"six of 64", 6, 50, true},
                                           ThresholdCase{"all by exactly 10", 64, 10, false},
                                           ThresholdCase{"all by 11", 64, 11, true}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(FrameDeduplicator, StoredHashIsReplacedEveryTime) {
    FrameDeduplicator d(0.08f, 10);
    ASSERT_TRUE(d.shouldCapture(*makeBuffer(64, 64, 0), 1));
    // A slow fade, 8 levels a step, never moves the samples past the threshold
    // from one frame to the next; the cells, held from the last stored
    // picture, count every second step (16 levels).
    for (int step = 1; step <= 10; ++step)
        EXPECT_EQ(d.shouldCapture(*makeBuffer(64, 64, uint8_t(step * 8)), 1), step % 2 == 0) << step;
    // Displays are independent: display 2's first frame is new.
    EXPECT_TRUE(d.shouldCapture(*makeBuffer(64, 64, 80), 2));
    EXPECT_EQ(d.statistics(), (FrameDeduplicator::Statistics{7, 5, 5.0f / 12.0f}));

    d.reset();
    EXPECT_EQ(d.statistics(), (FrameDeduplicator::Statistics{0, 0, 0.0f}));
    EXPECT_TRUE(d.shouldCapture(*makeBuffer(64, 64, 80), 1));  // first after reset
}

TEST(FrameDeduplicator, ADisplayThatChangedSizeShowsANewPicture) {
    // A uniform screen samples alike at any size; the new size still counts.
    FrameDeduplicator d(0.08f, 10);
    ASSERT_TRUE(d.shouldCapture(*makeBuffer(1920, 1080, 0), 1));
    EXPECT_TRUE(d.shouldCapture(*makeBuffer(1280, 1024, 0), 1));
    EXPECT_FALSE(d.shouldCapture(*makeBuffer(1280, 1024, 0), 1));
}

// What appears between the 64 sample points of a 1920 x 1080 white screen.
TEST(FrameDeduplicator, TextBetweenTheSamplePointsIsSeenAndACursorIsNot) {
    struct Case {
        const char* name;
        int x, y, w, h;
        bool isNew;
    };
    for (const auto& c : std::vector<Case>{
             {"a typed word, 5 letters of 8 x 12", 300, 301, 40, 12, true},
             {"a line of text 2 px high", 0, 2, 160, 2, true},
             {"a blinking block cursor across six cells", 604, 404, 8, 16, false},
             {"one pixel", 333, 333, 1, 1, false},
         }) {
        FrameDeduplicator d(0.08f, 10);
        auto before = makeBuffer(1920, 1080, 255);
        ASSERT_TRUE(d.shouldCapture(*before, 1));
        auto after = makeBuffer(1920, 1080, 255);
        fillRect(*after, c.x, c.y, c.w, c.h, 0);
        EXPECT_EQ(FrameDeduplicator::computeHash(*before), FrameDeduplicator::computeHash(*after)) << c.name;
        EXPECT_EQ(d.shouldCapture(*after, 1), c.isNew) << c.name;
    }
}

TEST(FrameDeduplicator, AWordTypedALetterAFrameCountsOnceItHoldsEnoughCells) {
    FrameDeduplicator d(0.08f, 10);
    auto screen = makeBuffer(1920, 1080, 255);
    ASSERT_TRUE(d.shouldCapture(*screen, 1));
    // Letters of 8 x 12 at a cell boundary: two cells each.
    std::vector<bool> seen;
    for (int letter = 0; letter < 6; ++letter) {
        fillRect(*screen, 400 + letter * 8, 400, 8, 12, 0);
        seen.push_back(d.shouldCapture(*screen, 1));
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true, false, false}));
}

// A display that sent nothing new hands the same picture again: a duplicate,
// counted as one, without reading it. A buffer written in place is another
// picture and is read again.
TEST(FrameDeduplicator, ThePictureJudgedLastTimeIsADuplicateAndAWrittenBufferIsReadAgain) {
    FrameDeduplicator d(0.08f, 10);
    auto screen = makeBuffer(1920, 1080, 255);
    ASSERT_TRUE(d.shouldCapture(*screen, 1));
    EXPECT_FALSE(d.shouldCapture(*screen, 1));
    EXPECT_FALSE(d.shouldCapture(*screen, 1));
    EXPECT_EQ(d.statistics().skipped, 2);
    fillRect(*screen, 300, 300, 400, 60, 0);  // a line of text, written into the same buffer
    EXPECT_TRUE(d.shouldCapture(*screen, 1));
    EXPECT_FALSE(d.shouldCapture(*screen, 1));
    // Another display's last picture is its own.
    EXPECT_TRUE(d.shouldCapture(*screen, 2));
    d.reset();
    EXPECT_TRUE(d.shouldCapture(*screen, 1)) << "forgotten with the rest";
    EXPECT_EQ(d.statistics().captured, 1);
}

// Told what changed since the picture whose cells it keeps, the test reads
// only the cells there again: a word typed there is new as before, and
// what lies outside them counts as unchanged (the compositor said so).
TEST(FrameDeduplicator, WhatTheSourceSaysChangedIsAllThatIsReadAgain) {
    FrameDeduplicator d(0.08f, 10);
    auto history = std::make_shared<ChangeHistory>();
    auto first = makeBuffer(1920, 1080, 255);
    first->setChangeHistory(history);
    ASSERT_TRUE(d.shouldCapture(*first, 1));

    // A word typed inside the told area: new, and its cells equal a full reading.
    auto typed = makeBuffer(1920, 1080, 255);
    fillRect(*typed, 300, 300, 120, 16, 0);
    typed->setChangeHistory(history);
    history->record(typed->serial(), first->serial(), ChangeHistory::Areas{{296, 296, 130, 24}});
    EXPECT_EQ(FrameDeduplicator::computeCells(*typed, FrameDeduplicator::computeCells(*first), *typed->changedSince(first->serial())),
              FrameDeduplicator::computeCells(*typed));
    EXPECT_TRUE(d.shouldCapture(*typed, 1));

    // A change the source did not tell of is not looked for: cells are read
    // only inside the told area (here empty of change), so a line drawn
    // elsewhere does not make the picture new. (The 64 samples miss it too.)
    auto untold = makeBuffer(1920, 1080, 255);
    fillRect(*untold, 300, 300, 120, 16, 0);
    fillRect(*untold, 1000, 700, 200, 14, 0);
    untold->setChangeHistory(history);
    history->record(untold->serial(), typed->serial(), ChangeHistory::Areas{{0, 1000, 50, 50}});
    EXPECT_FALSE(d.shouldCapture(*untold, 1));

    // Unknown steps fall back to reading it all: the same line is found.
    auto unknown = makeBuffer(1920, 1080, 255);
    fillRect(*unknown, 300, 300, 120, 16, 0);
    fillRect(*unknown, 1000, 700, 200, 14, 0);
    unknown->setChangeHistory(history);
    history->record(unknown->serial(), untold->serial(), std::nullopt);
    EXPECT_TRUE(d.shouldCapture(*unknown, 1));
}

TEST(FrameDeduplicator, CellsAverageEveryPixelIncludingPartialEdges) {
    PixelBuffer b(20, 10);  // 3 x 2 cells, the last column 4 px wide, the last row 2 px high
    std::memset(b.mutableBaseAddress(), 0, b.byteCount());
    fillRect(b, 16, 8, 4, 2, 90);  // all of the bottom-right cell
    fillRect(b, 0, 0, 4, 8, 200);  // half of the top-left cell
    auto cells = FrameDeduplicator::computeCells(b);
    EXPECT_EQ(cells, (FrameDeduplicator::Cells{100, 0, 0, 0, 0, 90}));
    PixelBuffer none(0, 0);
    EXPECT_TRUE(FrameDeduplicator::computeCells(none).empty());
}

TEST(FrameDeduplicator, TinyBuffersAndBuffersWithoutPixels) {
    // Narrower than 8 pixels: every grid column samples column 0.
    PixelBuffer narrow(5, 64);
    std::memset(narrow.mutableBaseAddress(), 0, narrow.byteCount());
    for (int y = 0; y < 64; ++y) std::memset(narrow.mutableRow(y), 90, 3);  // pixel 0 of each row
    auto h = FrameDeduplicator::computeHash(narrow);
    for (auto v : h) EXPECT_EQ(v, 90);
    // Lower than 8 rows: every grid row samples row 0.
    PixelBuffer flat(64, 3);
    std::memset(flat.mutableBaseAddress(), 0, flat.byteCount());
    std::memset(flat.mutableRow(0), 30, flat.bytesPerRow());
    for (auto v : FrameDeduplicator::computeHash(flat)) EXPECT_EQ(v, 30);
    // 1x1 and 0x0.
    PixelBuffer one(1, 1);
    std::memset(one.mutableBaseAddress(), 200, 4);
    for (auto v : FrameDeduplicator::computeHash(one)) EXPECT_EQ(v, 200);
    PixelBuffer empty(0, 0);
    for (auto v : FrameDeduplicator::computeHash(empty)) EXPECT_EQ(v, 0);

    // No base address: all zero, and two in a row are duplicates.
    PixelBuffer none(1920, 1080, 0, nullptr, nullptr);
    EXPECT_EQ(FrameDeduplicator::computeHash(none), FrameDeduplicator::Hash(64, 0));
    FrameDeduplicator d(0.08f, 10);
    EXPECT_TRUE(d.shouldCapture(none, 3));
    EXPECT_FALSE(d.shouldCapture(none, 3));
}

TEST(FrameDeduplicator, HashesOfAnotherLengthDifferCompletely) {
    FrameDeduplicator d(0.08f, 10);
    FrameDeduplicator::Hash a(64, 0), shortHash(63, 0);
    EXPECT_EQ(d.compareHashes(a, a), 0.0f);
    EXPECT_EQ(d.compareHashes(a, shortHash), 1.0f);
    EXPECT_EQ(d.compareHashes({}, {}), 1.0f);
}

TEST(FrameDeduplicator, ConcurrentCallersCountEveryFrameOnce) {
    FrameDeduplicator d(0.08f, 10);
    auto dark = makeBuffer(64, 64, 0), light = makeBuffer(64, 64, 200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) d.shouldCapture(i % 2 ? *dark : *light, static_cast<uint32_t>(t));
        });
    for (auto& th : threads) th.join();
    auto s = d.statistics();
    EXPECT_EQ(s.captured + s.skipped, 2000);
    EXPECT_EQ(s.captured, 2000);  // each display alternates, so every frame differs from its predecessor
}

TEST(FrameDeduplicator, APointerThatMovedIsNoNewPicture) {
    // A 16 x 24 pointer drawn at one place, then 200 px away: 12 cells changed
    // at each place, all under the pointer areas the drawer marked.
    auto pointerAt = [](int x, bool marked) {
        auto b = makeBuffer(1920, 1080, 255);
        fillRect(*b, x, 500, 16, 24, 0);
        if (marked) b->setPointerArea({x, 500, 16, 24});
        return b;
    };
    for (bool marked : {true, false}) {
        FrameDeduplicator d(0.08f, 10);
        ASSERT_TRUE(d.shouldCapture(*pointerAt(500, marked), 1));
        EXPECT_EQ(d.shouldCapture(*pointerAt(700, marked), 1), !marked) << (marked ? "marked" : "unmarked");
    }
    // Text that appears beside the pointer still counts.
    FrameDeduplicator d(0.08f, 10);
    ASSERT_TRUE(d.shouldCapture(*pointerAt(500, true), 1));
    auto withWord = pointerAt(500, true);
    fillRect(*withWord, 900, 301, 40, 12, 0);
    EXPECT_TRUE(d.shouldCapture(*withWord, 1));
}
