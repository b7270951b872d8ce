// What kavio record keeps of the screen: two monitors with windows of their
// own words and a counter, a screen that stands still, a password manager
// in front, and monitors switched off and on while it records.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "RecordFixtures.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

struct DisplayFacts {
    int64_t id = 0;
    int width = 0, height = 0;
};

// The displays `kavio displays --json` lists, by width.
std::optional<DisplayFacts> displayOfWidth(const PrivateHistory& history, int width) {
    auto r = history.kavio("displays --json");
    if (r.status != 0) return std::nullopt;
    for (const auto& d : nlohmann::json::parse(r.out))
        if (d["width"] == width) return DisplayFacts{d["id"], d["width"], d["height"]};
    return std::nullopt;
}

std::vector<RowFacts> rowsOf(const std::vector<RowFacts>& rows, int64_t displayId) {
    std::vector<RowFacts> out;
    for (const auto& r : rows)
        if (r.displayId == displayId) out.push_back(r);
    return out;
}

std::vector<ChunkFacts> chunksOf(const PrivateHistory& history, int64_t displayId) {
    std::vector<ChunkFacts> out;
    for (const auto& c : history.chunks())
        if (c.displayId == displayId) out.push_back(c);
    return out;
}

// Capture times (ms since 1970) of every picture in the display's segments.
std::vector<int64_t> pictureTimes(const PrivateHistory& history, int64_t displayId) {
    std::vector<int64_t> out;
    for (const auto& c : chunksOf(history, displayId))
        for (double s : probeVideo(history.captures() / c.filePath).pictureSeconds)
            out.push_back(c.startMs + static_cast<int64_t>(std::llround(s * 1000)));
    return out;
}

class RecordScreen : public ::testing::Test {
protected:
    void SetUp() override { KAVIO_REQUIRE_X(); }
    PrivateHistory history;
};

// --- two monitors ------------------------------------------------------------------

TEST_F(RecordScreen, TwoMonitorsKeepTheirOwnSegmentsRowsAndWords) {
    SecondMonitor second;
    if (!second.available()) GTEST_SKIP() << "needs a second monitor (Xorg's dummy driver; Xvfb has one output)";
    ActiveUser user;
    auto left = displayOfWidth(history, 1920), right = displayOfWidth(history, 1280);
    ASSERT_TRUE(left && right);

    // Each window: its own words and a counter; every change also swaps the
    // background, so the picture is new beyond the duplicate test's threshold.
    constexpr int changes = 5;
    std::vector<Image> leftPictures, rightPictures;
    for (int n = 0; n <= changes; ++n) {
        leftPictures.push_back(renderText(1200, 700, {"Pelican Harbor", "Counter " + std::to_string(n)},
                                          n % 2 ? "#BFE3FF" : "white"));
        rightPictures.push_back(renderText(900, 600, {"Quartz Meadow", "Counter " + std::to_string(n)},
                                           n % 2 ? "#FFE4B5" : "white"));
    }
    XTestClient client;
    auto leftWindow = client.open({.title = "Left window", .x = 100, .y = 100, .width = 1200, .height = 700});
    auto rightWindow = client.open({.title = "Right window", .x = 1920 + 100, .y = 100, .width = 900, .height = 600});
    client.showImage(leftWindow, leftPictures[0]);
    client.showImage(rightWindow, rightPictures[0]);
    auto [lx, ly] = client.rootPosition(leftWindow);
    auto [rx, ry] = client.rootPosition(rightWindow);
    rx -= 1920;  // the right monitor's own coordinates

    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    // Each change comes a quarter second after a cycle began, so the next
    // cycle finds it on both monitors; it stays for three cycles.
    std::vector<int64_t> shownAt = {0};
    ASSERT_TRUE(recorder.waitForCycles(2, 30s)) << recorder.err();
    for (int n = 1; n <= changes; ++n) {
        const size_t before = recorder.cycles();
        ASSERT_TRUE(recorder.waitForCycles(before + 1, 20s));
        std::this_thread::sleep_for(250ms);
        client.showImage(leftWindow, leftPictures[n]);
        client.showImage(rightWindow, rightPictures[n]);
        shownAt.push_back(nowMs());
        ASSERT_TRUE(recorder.waitForCycles(before + 3, 20s));
    }
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();

    auto rows = history.rows();
    auto leftRows = rowsOf(rows, left->id), rightRows = rowsOf(rows, right->id);
    EXPECT_EQ(rows.size(), leftRows.size() + rightRows.size());
    // One row per picture shown, none for the cycles that saw it again. The
    // change test sees a word's worth of cells, so a redraw the server makes
    // between two cycles may add one row (seen once in a few runs on the
    // second monitor, the same words with a few pixels changed).
    ASSERT_GE(leftRows.size(), changes + 1u);
    ASSERT_GE(rightRows.size(), changes + 1u);
    ASSERT_LE(leftRows.size(), changes + 2u);
    ASSERT_LE(rightRows.size(), changes + 2u);

    struct Side {
        const char* name;
        DisplayFacts display;
        const std::vector<RowFacts>& rows;
        const std::vector<Image>& pictures;
        int x, y;
    };
    for (const Side& side : {Side{"left", *left, leftRows, leftPictures, lx, ly},
                             Side{"right", *right, rightRows, rightPictures, rx, ry}}) {
        SCOPED_TRACE(side.name);
        // Segments of this display only, at its size, holding every cycle's picture.
        auto chunks = chunksOf(history, side.display.id);
        ASSERT_FALSE(chunks.empty());
        int64_t appended = 0;
        for (const auto& c : chunks) {
            auto v = probeVideo(history.captures() / c.filePath);
            ASSERT_TRUE(v.readable) << v.error;
            EXPECT_EQ(v.width, side.display.width);
            EXPECT_EQ(v.height, side.display.height);
            EXPECT_EQ(v.frames, c.frameCount);
            appended += c.frameCount;
        }
        // Each counter stayed for three cycles: its repeats went into the video without rows.
        EXPECT_GE(appended, static_cast<int64_t>(side.rows.size()) + changes);

        size_t expected = 0;  // the counter the next row may show
        for (size_t k = 0; k < side.rows.size(); ++k) {
            SCOPED_TRACE("row " + std::to_string(k));
            const auto& row = side.rows[k];
            EXPECT_EQ(row.width, side.display.width);
            EXPECT_EQ(row.height, side.display.height);
            EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const ChunkFacts& c) { return c.id == row.chunkId; }));
            std::string error;
            auto picture = history.framePicture(row.id, &error);
            ASSERT_TRUE(picture) << error;
            ASSERT_EQ(picture->width, side.display.width);
            double difference = 0;
            const size_t shown = bestMatch(*picture, side.x, side.y, side.pictures, &difference);
            EXPECT_LT(difference, 12.0);
            // Rows follow the counters in order, each counter at least once,
            // captured while it was on screen.
            if (shown == expected) ++expected;
            else EXPECT_EQ(shown + 1, expected) << "a counter skipped or out of order";
            EXPECT_GE(row.captureMs, shownAt[shown]);
            if (shown + 1 < shownAt.size()) {
                EXPECT_LT(row.captureMs, shownAt[shown + 1]);
            }
        }
        EXPECT_EQ(expected, changes + 1u);
    }
    // Both rows of a cycle carry the cycle's one capture time.
    for (size_t k = 0; k < std::min(leftRows.size(), rightRows.size()); ++k) {
        if (leftRows.size() != rightRows.size()) break;
        EXPECT_EQ(leftRows[k].timestamp, rightRows[k].timestamp) << k;
        EXPECT_LE(std::abs(leftRows[k].captureMs - rightRows[k].captureMs), 2) << k;
    }

    // Each window's words are found on its own display (the titles, which
    // every row of a cycle carries, name neither).
    struct Words {
        const char* word;
        int64_t displayId;
    };
    for (const Words& w : {Words{"Pelican", left->id}, Words{"Quartz", right->id}}) {
        SCOPED_TRACE(w.word);
        auto r = history.kavio(std::string("search ") + w.word + " --json");
        ASSERT_EQ(r.status, 0) << r.err;
        auto results = nlohmann::json::parse(r.out)["results"];
        EXPECT_FALSE(results.empty());
        for (const auto& hit : results) {
            EXPECT_EQ(hit["frame"]["displayId"], w.displayId);
            EXPECT_NE(hit["frame"]["extractedText"].get<std::string>().find(w.word), std::string::npos);
        }
    }
}

// --- a static screen -----------------------------------------------------------------

TEST_F(RecordScreen, AStaticScreenGrowsTheVideoButStoresOneRow) {
    ActiveUser user;
    XTestClient client;
    auto window = client.open({.title = "Still", .x = 300, .y = 200, .width = 900, .height = 500});
    client.showImage(window, renderText(900, 500, {"Nothing moves here"}));

    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    ASSERT_TRUE(recorder.waitForCycles(7, 30s)) << recorder.err();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();

    auto chunks = history.chunks();
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.filePath);
        EXPECT_EQ(rowsOf(history.rows(), c.displayId).size(), 1u);
        auto v = probeVideo(history.captures() / c.filePath);
        ASSERT_TRUE(v.readable) << v.error;
        EXPECT_EQ(v.frames, c.frameCount);
        // Every cycle appended the same picture again.
        EXPECT_GE(c.frameCount, 5);
    }
    auto segments = recorder.events("segment");
    ASSERT_EQ(segments.size(), chunks.size());
    EXPECT_EQ(segments[0]["frames"], chunks[0].frameCount);
}

// --- a password manager in front --------------------------------------------------------

TEST_F(RecordScreen, AnExcludedApplicationOverEverythingStoresNothingAndIsSaidOnTheFirstAndEleventhCycle) {
    ActiveUser user;
    XTestClient client;
    auto editor = client.open({.title = "Notes", .x = 100, .y = 100, .width = 800, .height = 500});
    client.showImage(editor, renderText(800, 500, {"Ordinary notes"}));
    // In front, it leaves nothing else to see.
    auto vault = client.open({.title = "Passwords - KeePassXC", .instance = "keepassxc", .windowClass = "KeePassXC",
                              .x = 0, .y = 0, .width = 1920, .height = 1080});
    client.showImage(vault, renderText(1920, 1080, {"Secret vault"}, "#203040", "white"));
    ASSERT_TRUE(client.activate(editor));

    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    ASSERT_TRUE(recorder.waitForCycles(3, 30s)) << recorder.err();
    ASSERT_TRUE(client.activate(vault));
    const int64_t excludedFrom = nowMs();
    // The notice comes with the 1st and the 11th excluded cycle.
    const std::string notice = "[ScreenCaptureEngine] Skipping capture (excluded): KeePassXC";
    ASSERT_TRUE(recorder.waitForErr(notice, 2, 40s)) << recorder.err();
    const int64_t excludedTo = nowMs();
    ASSERT_TRUE(client.activate(editor));
    const size_t cycles = recorder.cycles();
    ASSERT_TRUE(recorder.waitForCycles(cycles + 3, 20s));
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();
    EXPECT_EQ(recorder.errCount("Skipping capture (excluded)"), 2u);

    // Rows before and after, none while the vault was in front; the video
    // has no picture of those cycles either.
    auto rows = history.rows();
    const int64_t slack = 100;  // a cycle that read the front window just before the switch
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const RowFacts& r) { return r.captureMs < excludedFrom; }));
    for (const auto& r : rows) {
        EXPECT_FALSE(r.captureMs > excludedFrom + slack && r.captureMs < excludedTo) << r.id;
        EXPECT_NE(r.appName.value_or(""), "KeePassXC");
    }
    auto chunks = history.chunks();
    ASSERT_FALSE(chunks.empty());
    size_t before = 0, after = 0;
    for (int64_t t : pictureTimes(history, chunks[0].displayId)) {
        EXPECT_FALSE(t > excludedFrom + slack && t < excludedTo) << "a picture at " << t - excludedFrom << " ms";
        before += t < excludedFrom;
        after += t >= excludedTo;
    }
    EXPECT_GE(before, 2u);
    EXPECT_GE(after, 2u);
}

// --- monitors come and go ----------------------------------------------------------------

TEST_F(RecordScreen, AMonitorSwitchedOffIsFinalizedAndOneSwitchedOnGetsItsOwnSegments) {
    auto second = std::make_unique<SecondMonitor>();
    if (!second->available()) GTEST_SKIP() << "needs a second monitor (Xorg's dummy driver; Xvfb has one output)";
    ActiveUser user;
    auto left = displayOfWidth(history, 1920), right = displayOfWidth(history, 1280);
    ASSERT_TRUE(left && right);

    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    ASSERT_TRUE(waitUntil([&] { return !rowsOf(history.rows(), right->id).empty(); }, 30s)) << recorder.err();
    const auto rightChunk = rowsOf(history.rows(), right->id).front().chunkId;

    ASSERT_TRUE(second->switchOff());
    const int64_t offAt = nowMs();
    auto finalized = recorder.waitForEvent("segment", 20s, [&](const nlohmann::json& e) { return e["chunkId"] == rightChunk; });
    ASSERT_TRUE(finalized) << recorder.err();

    SecondMonitor third("DUMMY2", "1024x768", 1920);
    ASSERT_TRUE(third.available());
    auto added = displayOfWidth(history, 1024);
    ASSERT_TRUE(added);
    ASSERT_TRUE(waitUntil([&] { return !rowsOf(history.rows(), added->id).empty(); }, 30s)) << recorder.err();
    const size_t cycles = recorder.cycles();
    ASSERT_TRUE(recorder.waitForCycles(cycles + 2, 20s));
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();
    EXPECT_TRUE(recorder.events("error").empty());

    // The removed monitor's segment is finished, at its size, and nothing of it came later.
    auto removedChunks = chunksOf(history, right->id);
    ASSERT_EQ(removedChunks.size(), 1u);
    auto removed = probeVideo(history.captures() / removedChunks[0].filePath);
    ASSERT_TRUE(removed.readable) << removed.error;
    EXPECT_EQ(removed.width, 1280);
    EXPECT_EQ(removed.height, 1024);
    EXPECT_EQ(removed.frames, removedChunks[0].frameCount);
    EXPECT_EQ((*finalized)["frames"], removedChunks[0].frameCount);
    for (auto t : pictureTimes(history, right->id)) EXPECT_LT(t, offAt);

    // The added monitor has segments of its own, at its size.
    auto addedChunks = chunksOf(history, added->id);
    ASSERT_FALSE(addedChunks.empty());
    for (const auto& c : addedChunks) {
        auto v = probeVideo(history.captures() / c.filePath);
        ASSERT_TRUE(v.readable) << v.error;
        EXPECT_EQ(v.width, 1024);
        EXPECT_EQ(v.height, 768);
        EXPECT_GE(c.frameCount, 1);
    }
    for (const auto& r : rowsOf(history.rows(), added->id)) {
        EXPECT_EQ(r.width, 1024);
        EXPECT_TRUE(history.framePicture(r.id)) << r.id;
    }
    // The main monitor recorded throughout.
    EXPECT_FALSE(chunksOf(history, left->id).empty());
    EXPECT_EQ(history.temporaryFiles(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace kavio::test
