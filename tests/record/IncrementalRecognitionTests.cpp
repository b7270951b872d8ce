// The recorder's text of a screen that scrolls and then changes in one line:
// the recorder's own parts with the real recognizer, a window on the test
// desktop that shows a document, and the rows it stores.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <variant>

#include "PacingFixtures.h"
#include "RecordFixtures.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Words the recognizer reads without fail at this size; each appears once.
const char* const kWords[] = {
    "harbour",  "lantern",  "meadow",   "quarry",   "timber",   "pelican",  "saddle",   "orchard",  "thunder",
    "velvet",   "biscuit",  "canyon",   "dolphin",  "ember",    "falcon",   "garnet",   "hollow",   "island",
    "jasmine",  "kettle",   "lobster",  "marble",   "nectar",   "oyster",   "pepper",   "quiver",   "raven",
    "salmon",   "tundra",   "umbrella", "violet",   "walnut",   "yonder",   "zephyr",   "anchor",   "bramble",
    "copper",   "dune",     "engine",   "feather",  "glacier",  "harvest",  "ivory",    "jungle",   "kitten",
    "ladder",   "mirror",   "needle",   "olive",    "pirate",   "rocket",   "sunset",   "tractor",  "valley",
    "window",   "yellow",   "arrow",    "button",   "candle",   "dragon",   "forest",   "garden",   "hammer",
    "jacket",   "koala",    "lemon",    "monkey",   "napkin",   "orange",   "pencil",   "rabbit",   "silver",
    "tomato",   "unicorn",  "wizard",   "basket",   "cherry",   "desert",   "eagle",    "finger",   "ginger",
    "helmet",   "insect",   "jelly",    "kingdom",  "lizard",   "magnet",   "nickel",   "parrot",   "riddle",
    "spider",   "turtle",   "vessel",   "wagon",    "blossom",  "cactus",   "diamond",  "elbow",    "fossil",
    "gravel",   "hazel",    "igloo",    "juniper",  "kernel",   "lagoon",   "mango",    "noodle",   "otter",
    "pebble",   "quilt",    "ribbon",   "saffron",  "tulip",    "vapour",   "willow",   "badger",   "cobalt",
    "dagger",   "emerald",  "fiddle",   "goblet",   "heron",
};
constexpr int kWordsPerLine = 4;
constexpr int kLines = 30;
constexpr int kPitch = 40;           // renderText's line pitch at 20 points
constexpr int kShown = 22;           // lines in the window
constexpr int kMargin = 300;         // plain column left of the text
constexpr int kWidth = 1400, kHeight = kShown * kPitch;

std::vector<std::string> wordsOf(int line) {
    std::vector<std::string> out;
    for (int k = 0; k < kWordsPerLine; ++k) out.push_back(kWords[line * kWordsPerLine + k]);
    return out;
}
std::string lineText(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// The words of a stored text, lower-case, punctuation stripped, with how often each came.
std::map<std::string, int> tally(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        std::string clean;
        for (char c : w)
            if (std::isalpha(static_cast<unsigned char>(c))) clean += static_cast<char>(std::tolower(c));
        if (!clean.empty()) ++out[clean];
    }
    return out;
}

// The window's picture: document lines from `top` on, beside a plain
// column that holds the duplicate test's sample points. Their shade
// alternates with `shade`, so every picture counts as new for the duplicate
// test (which looks at 64 single pixels) while only the text changes
// where it matters; the shade is far too pale to be read as ink.
Image windowPicture(const Image& document, int top, bool shade, int windowX, int windowY) {
    Image out(kWidth, kHeight);
    std::fill(out.pixels.begin(), out.pixels.end(), 255);
    for (int y = 0; y < kHeight; ++y)
        std::memcpy(out.row(y) + kMargin * 4, document.row(top * kPitch + y),
                    static_cast<size_t>(std::min(document.width, kWidth - kMargin)) * 4);
    if (!shade) return out;
    // The samples of a 1920x1080 display (FrameDeduplicator::computeHash).
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const int x = 240 * c + 120 - windowX, y = 135 * r + 67 - windowY;
            if (x < 6 || x >= kMargin - 6 || y < 6 || y >= kHeight - 6) continue;
            for (int yy = y - 5; yy <= y + 5; ++yy)
                for (int xx = x - 5; xx <= x + 5; ++xx) std::memset(out.row(yy) + xx * 4, 232, 3);
        }
    return out;
}

TEST(RecordRecognition, ScrolledAndPartlyChangedScreensKeepTheWordsOfEveryLineOnce) {
    KAVIO_REQUIRE_X();
    ActiveUser user;
    PrintedLines printed;  // the library's lines stay out of the test's output

    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) lines.push_back(lineText(wordsOf(i)));
    const Image document = renderText(kWidth - kMargin, kLines * kPitch + kPitch, lines, "white", "black", 20);
    // The changed document: one line in the middle of the window rewritten.
    constexpr int kChangedLine = 14;
    const std::vector<std::string> newWords = {"meteor", "compass", "lighthouse", "sparrow"};
    auto changedLines = lines;
    changedLines[kChangedLine] = lineText(newWords);
    const Image changedDocument =
        renderText(kWidth - kMargin, kLines * kPitch + kPitch, changedLines, "white", "black", 20);

    XTestClient client;
    auto window = client.open({.title = "Document", .x = 100, .y = 100, .width = kWidth, .height = kHeight});
    ASSERT_TRUE(client.activate(window));
    auto [wx, wy] = client.rootPosition(window);
    ASSERT_LT(wx + kMargin, 1920);

    // What the window shows in turn, and the lines each picture holds.
    struct Step {
        const char* name;
        Image picture;
        int top;
        bool changed;
    };
    const std::vector<Step> steps = {
        {"first", windowPicture(document, 0, false, wx, wy), 0, false},
        {"scrolled by 3 lines", windowPicture(document, 3, true, wx, wy), 3, false},
        {"one line rewritten", windowPicture(changedDocument, 3, false, wx, wy), 3, true},
    };
    client.showImage(window, steps[0].picture);

    TempDir home;
    Runtime runtime(RuntimeOptions::under(home.path()));
    runtime.database().open();
    auto parts = runtime.captureEngineDependencies();
    ASSERT_NE(parts.ocrEngine, nullptr);
    ScreenCaptureEngine engine(CaptureConfiguration(1.0), parts);
    std::atomic<int> stored{0};
    engine.setFrameStoredHandler([&](const ScreenCaptureEngine::FrameStoredResult& r) {
        if (std::holds_alternative<Frame>(r)) ++stored;
    });
    engine.startCapture(false);
    // Each picture is shown once the previous one has its row.
    for (size_t k = 0; k < steps.size(); ++k) {
        if (k > 0) client.showImage(window, steps[k].picture);
        ASSERT_TRUE(waitUntil([&] { return stored >= static_cast<int>(k) + 1; }, 30s)) << steps[k].name;
    }
    const bool recognised = engine.waitForRecognition(180s);
    auto stats = engine.statistics();
    ASSERT_TRUE(recognised) << "stored " << stats.captureCount << ", waiting " << stats.recognitionBacklog
                            << ", whole " << stats.recognizedWhole << ", in part " << stats.recognizedInPart
                            << ", failures " << stats.recognitionFailures;
    engine.stopCapture();

    // The first picture was read whole, the other two only where they changed.
    EXPECT_EQ(stats.recognizedWhole, 1);
    EXPECT_EQ(stats.recognizedInPart, 2);
    EXPECT_EQ(stats.recognitionFailures, 0);
    // (1 + a + b) / 3: the two partial readings took a quarter of the screen or less between them.
    EXPECT_LT(stats.recognizedShare, (1.0 + 0.25) / 3);

    PrivateHistory history(home.path());
    auto rows = history.rows();
    ASSERT_EQ(rows.size(), steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& step = steps[k];
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(rows[k].text.has_value());
        auto words = tally(*rows[k].text);
        for (int line = 0; line < kLines; ++line) {
            const bool shown = line >= step.top && line < step.top + kShown;
            const bool rewritten = step.changed && line == kChangedLine;
            for (const auto& w : wordsOf(line)) {
                if (shown && !rewritten) EXPECT_EQ(words[w], 1) << "line " << line << " word " << w << " in: " << *rows[k].text;
                else EXPECT_EQ(words[w], 0) << "line " << line << " word " << w << " in: " << *rows[k].text;
            }
        }
        for (const auto& w : newWords) EXPECT_EQ(words[w], step.changed ? 1 : 0) << w << " in: " << *rows[k].text;
    }
    // Reading order: the rewritten line between its neighbours.
    const std::string& last = *rows.back().text;
    auto before = last.find(wordsOf(kChangedLine - 1).back()), at = last.find(newWords.front()),
         after = last.find(wordsOf(kChangedLine + 1).front());
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(before, at);
    EXPECT_LT(at, after);
}

}  // namespace
}  // namespace kavio::test
