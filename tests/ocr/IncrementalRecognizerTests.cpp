// Incremental recognition on real Tesseract, with pairs of screens drawn at
// test time: the second screen's text from what changed must hold the words
// of recognising it whole, and cost little where little changed.
#include <gtest/gtest.h>

#include <functional>

#include "DesktopScenes.h"
#include "OcrTestSupport.h"
#include "ScreenFixtures.h"
#include "kavio/ocr/IncrementalRecognizer.h"
#include "kavio/ocr/OCREngine.h"

using namespace kavio;
using namespace kavio::test;
using Path = IncrementalRecognizer::Path;

namespace {

struct Pair {
    Image first, second;
};

struct PairCase {
    const char* name;
    std::function<Pair()> make;
    double maxArea;  // share of the second picture recognised; 1 = recognised whole
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

template <class W, class F>
Pair change(W window, F&& act) {
    Pair p;
    p.first = window.picture();
    act(window);
    p.second = window.picture();
    return p;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += w + " ";
    return s;
}

const std::vector<PairCase> kPairs = {
    {"lineTyped", [] { return change(EditorWindow(false, 1), [](auto& w) { w.type(12); }); }, 0.05},
    {"lineTypedDark",
     [] {
         EditorWindow w(true, 2);
         w.type(5);
         return change(std::move(w), [](auto& e) { e.type(30); });
     },
     0.05},
    {"chatMessageAdded", [] { return change(ChatWindow(false, 3, 5), [](auto& w) { w.scroll(1); }); }, 0.1},
    {"chatMessagePushesConversationUp",
     [] { return change(ChatWindow(true, 4, 14), [](auto& w) { w.scroll(1); }); }, 0.15},
    {"terminalScrolledBy3", [] { return change(TerminalWindow(5), [](auto& w) { w.scroll(3); }); }, 0.1},
    {"terminalScrolledBy30", [] { return change(TerminalWindow(6), [](auto& w) { w.scroll(30); }); }, 0.5},
    {"editorScrolledBy4", [] { return change(EditorWindow(false, 7), [](auto& w) { w.scroll(4); }); }, 0.15},
    {"pageScrolledBy5", [] { return change(ArticleWindow(false, 8), [](auto& w) { w.scroll(5); }); }, 0.15},
    {"menuOpened", [] { return change(EditorWindow(true, 9), [](auto& w) { w.setMenuOpen(true); }); }, 0.25},
    {"windowSwitched",
     [] {
         return Pair{EditorWindow(false, 10).picture(), ArticleWindow(false, 11).picture()};
     },
     1.0},
};

class ChangedScreens : public ::testing::TestWithParam<PairCase> {};

}  // namespace

TEST_P(ChangedScreens, HoldTheWordsOfAWholeRecognition) {
    const auto& c = GetParam();
    Pair pair = c.make();
    const OCREngine& engine = OCREngine::shared();
    auto firstResult = engine.extractText(pair.first, "first", now());
    auto reference = engine.extractText(pair.second, "second", now());
    auto out = IncrementalRecognizer::recognizeChange(engine, pair.first, firstResult, pair.second, "second", now());

    auto recall = wordRecall(reference.text, out.result.text);
    EXPECT_GE(recall.ratio(), 0.98) << c.name << " misses: " << joined(recall.missing);
    // No line read twice: the words are those of the whole recognition.
    auto precision = wordRecall(out.result.text, reference.text);
    EXPECT_GE(precision.ratio(), 0.97) << c.name << " words the whole recognition does not have: "
                                       << joined(precision.missing);

    EXPECT_EQ(out.result.captureId, "second");
    ASSERT_EQ(out.recognized.size(), out.result.observations.size());
    for (const auto& o : out.result.observations) {
        const auto& b = o.boundingBox;
        EXPECT_TRUE(b.x >= -1e-9 && b.y >= -1e-9 && b.x + b.width <= 1 + 1e-9 && b.y + b.height <= 1 + 1e-9)
            << c.name << ": " << o.text;
    }
    if (c.maxArea >= 1.0) {
        EXPECT_TRUE(out.whole()) << c.name;
        EXPECT_EQ(out.result.text, reference.text);
        EXPECT_EQ(out.recognizedArea, 1.0);
    } else {
        EXPECT_EQ(out.path, Path::partial) << c.name;
        EXPECT_GT(out.recognizedArea, 0.0) << c.name;
        EXPECT_LE(out.recognizedArea, c.maxArea) << c.name;
        EXPECT_TRUE(std::find(out.recognized.begin(), out.recognized.end(), false) != out.recognized.end());
    }
}

INSTANTIATE_TEST_SUITE_P(IncrementalRecognizer, ChangedScreens, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });
