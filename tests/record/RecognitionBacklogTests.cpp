// Text recognition slower than capture: the recorder's own parts with a
// recogniser that takes three seconds a picture, on a screen that changes
// every cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "PacingFixtures.h"
#include "RecordFixtures.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

TEST(RecordRecognition, SlowRecognitionHoldsNoRowBackKeepsMemoryBoundedAndCatchesUp) {
    KAVIO_REQUIRE_X();
    ActiveUser user;
    PrintedLines printed;  // the library's lines stay out of the test's output
    std::vector<Image> pictures;
    for (const char* colour : {"#F4F4F4", "#FFD27F", "#9FD3FF", "#C8F2B0", "#F2B0D9"})
        pictures.push_back(renderText(1500, 850, {"Backlog"}, colour));
    CyclingWindow window({.title = "Changing", .x = 100, .y = 100}, std::move(pictures), 300ms);

    TempDir home;
    Runtime runtime(RuntimeOptions::under(home.path()));
    runtime.database().open();
    std::atomic<bool> slow{true};
    std::atomic<int> recognised{0};
    auto parts = runtime.captureEngineDependencies();
    parts.ocrEngine = nullptr;  // every picture through the slow recogniser below
    parts.recognizeText = [&](const Image& picture, const std::string& frameId) -> std::optional<std::string> {
        if (slow) std::this_thread::sleep_for(3s);
        ++recognised;
        return "picture " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " of " + frameId;
    };
    ScreenCaptureEngine engine(CaptureConfiguration(1.0), parts);
    std::atomic<int> stored{0};
    engine.setFrameStoredHandler([&](const ScreenCaptureEngine::FrameStoredResult& r) {
        if (std::holds_alternative<Frame>(r)) ++stored;
    });
    engine.startCapture(true);

    // Memory once the few pictures that may wait in memory are waiting, and
    // again fifteen frames later.
    ASSERT_TRUE(waitUntil([&] { return stored >= 6; }, 30s));
    const int64_t early = residentBytes();
    const int storedEarly = stored;
    ASSERT_TRUE(waitUntil([&] { return stored >= storedEarly + 15; }, 60s));
    const int64_t late = residentBytes();
    const int recognisedLate = recognised;
    const int storedLate = stored;
    auto stats = engine.statistics();

    // A row every cycle, never waiting for its text.
    EXPECT_EQ(stats.busyCycles, 0);
    EXPECT_LE(recognisedLate + 6, storedLate) << "rows waited for recognition";
    // The pictures of those frames are 8 MB each: the ten or so that recognition
    // did not reach would add 80 MB if they stayed in memory.
    const int64_t grown = late - early;
    RecordProperty("rssGrowthKB", static_cast<int>(grown / 1024));
    EXPECT_LT(grown, 40ll * 1024 * 1024) << "resident memory grew by " << grown / (1024 * 1024) << " MB over "
                                         << storedLate - storedEarly << " frames";

    // Pausing finishes the segments; recognition reads the waiting frames back from them.
    engine.pauseCapture();
    slow = false;
    ASSERT_TRUE(engine.waitForRecognition(90s));
    engine.stopCapture();

    PrivateHistory history(home.path());
    auto rows = history.rows();
    ASSERT_GE(rows.size(), static_cast<size_t>(storedLate));
    for (const auto& r : rows) {
        EXPECT_EQ(r.text, "picture " + std::to_string(r.width) + "x" + std::to_string(r.height) + " of " + r.id);
        EXPECT_FALSE(r.awaitingText);
    }
    EXPECT_EQ(history.backlogCount(), 0);
}

}  // namespace
}  // namespace kavio::test
