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

// Terminals side by side (see drawTerminals); the dark one's lines given.
Image terminals(const std::vector<std::string>& dark) {
    TempDir dir;
    drawTerminals(dir / "terminals.png",
                  {"zebrafalcon ledger quarterly", "second harbour lantern", "wizard yodel jumping",
                   "violet mountain express"},
                  dark);
    return OCREngine::readImage(dir / "terminals.png");
}

const std::vector<std::string> kDarkTerminalLines = {"orchard timber lagoon", "walnut canyon pebble",
                                                     "yellow saddle kettle", "anchor meadow ripple",
                                                     "velvet copper island"};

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
    {"lineAddedBesideAnotherWindow",
     [] {
         auto more = kDarkTerminalLines;
         more.push_back("harbour crane archive");
         return Pair{terminals(kDarkTerminalLines), terminals(more)};
     },
     0.05},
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
    const OCREngine& engine = testOCREngine();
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

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A 1000x320 note of four lines; `extra` is convert drawing put before the
// texts (a highlight under them, say).
Image note(const std::vector<std::string>& lines, const std::string& extra = "") {
    TempDir dir;
    std::string cmd = "convert -size 1000x320 xc:'#fafafa' " + extra + " -font " + kFont + " -pointsize 20 -fill '#202020'";
    for (size_t i = 0; i < lines.size(); ++i)
        cmd += " -annotate +40+" + std::to_string(60 + 70 * static_cast<int>(i)) + " '" + lines[i] + "'";
    auto r = runCommand(cmd + " '" + (dir / "note.png").string() + "'");
    if (r.status != 0) throw std::runtime_error(r.err);
    return OCREngine::readImage(dir / "note.png");
}

const std::vector<std::string> kNote = {"Quarterly budget review for the northern region",
                                        "Archived conversations about the harbour crane",
                                        "Volunteers repaint the lanterns every summer",
                                        "Engineers realign the century old optics"};

int occurrences(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

struct HalfCase {
    const char* name;
    std::vector<std::string> lines;
    std::string extra;
};
void PrintTo(const HalfCase& c, std::ostream* os) { *os << c.name; }

class HalfLineRedrawn : public ::testing::TestWithParam<HalfCase> {};

}  // namespace

// The change covers half of the second line: its right half (other words) or
// its lower half (a highlight drawn under the text). The line comes out once
// and whole, never its unchanged half kept beside a new reading of it.
TEST_P(HalfLineRedrawn, YieldsTheWholeLineOnce) {
    Image first = note(kNote);
    Image second = note(GetParam().lines, GetParam().extra);
    const OCREngine& engine = testOCREngine();
    auto firstResult = engine.extractText(first, "first", now());
    ASSERT_EQ(occurrences(firstResult.text, "Archived"), 1) << firstResult.text;
    auto out = IncrementalRecognizer::recognizeChange(engine, first, firstResult, second, "second", now());
    ASSERT_EQ(out.path, Path::partial);
    EXPECT_EQ(occurrences(out.result.text, "Archived"), 1) << out.result.text;
    EXPECT_EQ(occurrences(out.result.text, "conversations"), 1) << out.result.text;
    const std::string& changedLine = GetParam().lines[1];
    int holding = 0;
    for (size_t i = 0; i < out.result.observations.size(); ++i) {
        const auto& o = out.result.observations[i];
        if (o.text.find("Archived") == std::string::npos && o.text.find("crane") == std::string::npos &&
            o.text.find("lighthouse") == std::string::npos)
            continue;
        ++holding;
        EXPECT_EQ(o.text, changedLine);
        EXPECT_TRUE(out.recognized[i]);
    }
    EXPECT_EQ(holding, 1) << out.result.text;
    // The other lines were kept, in their order around it.
    EXPECT_EQ(out.result.text, kNote[0] + " " + changedLine + " " + kNote[2] + " " + kNote[3]);
}

INSTANTIATE_TEST_SUITE_P(
    IncrementalRecognizer, HalfLineRedrawn,
    ::testing::Values(HalfCase{"rightHalf",
                               {kNote[0], "Archived conversations about the lighthouse keeper", kNote[2], kNote[3]},
                               ""},
                      HalfCase{"lowerHalf", kNote, "-fill '#fff2a8' -draw 'rectangle 30,120 900,136'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IncrementalRecognizer, NewLineBetweenUnchangedOnesKeepsReadingOrder) {
    EditorWindow editor(false, 12);
    editor.replaceLine(9, "// alpha marker line above the insertion");
    editor.replaceLine(10, "// bravo marker line below the insertion");
    editor.placeCursor(9);
    Image first = editor.picture();
    editor.insertLine("// charlie inserted between the markers");
    Image second = editor.picture();

    const OCREngine& engine = testOCREngine();
    auto firstResult = engine.extractText(first, "first", now());
    auto out = IncrementalRecognizer::recognizeChange(engine, first, firstResult, second, "second", now());
    EXPECT_EQ(out.path, Path::partial);
    EXPECT_LT(out.recognizedArea, 0.05);
    auto indexOf = [&](const std::string& word) {
        for (size_t i = 0; i < out.result.observations.size(); ++i)
            if (out.result.observations[i].text.find(word) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    int alpha = indexOf("alpha"), charlie = indexOf("charlie"), bravo = indexOf("bravo");
    ASSERT_GE(alpha, 0) << out.result.text;
    ASSERT_GE(charlie, 0) << out.result.text;
    ASSERT_GE(bravo, 0) << out.result.text;
    EXPECT_LT(alpha, charlie);
    EXPECT_LT(charlie, bravo);
    EXPECT_TRUE(out.recognized[static_cast<size_t>(charlie)]);
    // The lines below moved with the insertion and were kept, not read again.
    EXPECT_FALSE(out.recognized[static_cast<size_t>(bravo)]);
    const auto& text = out.result.text;
    EXPECT_LT(text.find("alpha"), text.find("charlie")) << text;
    EXPECT_LT(text.find("charlie"), text.find("bravo")) << text;
}

// The recognizer of one display: when it reads whole, and what it counts.
TEST(IncrementalRecognizer, ReadsWholeWhenItMustAndCountsWhatItDid) {
    const OCREngine& engine = testOCREngine();
    IncrementalRecognizer rec(engine, {0.5, 2});
    std::vector<std::string> lines = kNote;
    auto next = [&](const std::string& word) {
        lines[3] += " " + word;
        return note(lines);
    };
    const std::optional<std::string> app = "code";

    auto a = rec.recognizeDetailed(note(lines), "a", app);
    EXPECT_EQ(a.path, Path::first);
    EXPECT_EQ(a.result.text, engine.extractText(note(lines), "x", now()).text);
    auto same = rec.recognizeDetailed(note(lines), "same", app);
    EXPECT_EQ(same.path, Path::unchanged);
    EXPECT_EQ(same.result.text, a.result.text);
    EXPECT_EQ(same.recognizedArea, 0.0);
    EXPECT_EQ(same.result.captureId, "same");

    auto b = rec.recognizeDetailed(next("again"), "b", app);
    EXPECT_EQ(b.path, Path::partial);
    EXPECT_NE(b.result.text.find("optics again"), std::string::npos) << b.result.text;
    EXPECT_EQ(rec.recognizeDetailed(next("today"), "c", app).path, Path::partial);
    // Two partial results in a row: the third change is read whole.
    auto d = rec.recognizeDetailed(next("quietly"), "d", app);
    EXPECT_EQ(d.path, Path::refresh);
    EXPECT_NE(d.result.text.find("again today quietly"), std::string::npos) << d.result.text;
    EXPECT_EQ(rec.recognizeDetailed(next("indeed"), "e", app).path, Path::partial);
    EXPECT_EQ(rec.recognizeDetailed(next("later"), "f", std::string("terminal")).path, Path::newWindow);
    EXPECT_EQ(rec.recognizeDetailed(Image(500, 100), "g", std::string("terminal")).path, Path::newSize);

    // A failure forgets the previous frame: the next one is read whole.
    try {
        rec.recognize(Image(), "empty", app);
        ADD_FAILURE() << "an empty frame was recognised";
    } catch (const OCRError& e) {
        EXPECT_EQ(e.kind(), OCRError::Kind::imageLoadFailed);
    }
    EXPECT_EQ(rec.recognizeDetailed(Image(500, 100), "h", std::string("terminal")).path, Path::first);

    auto s = rec.stats();
    EXPECT_EQ(s.frames, 9);
    EXPECT_EQ(s.unchanged, 1);
    EXPECT_EQ(s.partial, 3);
    EXPECT_EQ(s.whole, 5);
    EXPECT_EQ(s.wholeForRefresh, 1);
    EXPECT_EQ(s.wholeForWindow, 1);
    EXPECT_EQ(s.wholeForSize, 1);
    EXPECT_GT(s.linesKept, 0);
    EXPECT_GT(s.linesRecognized, 0);
}

// Pictures of a stream that tells what changed (PixelBuffer serials and
// their change history): a picture told unchanged keeps its lines without a
// look, a told change is read as without the hint, and a serial the history
// cannot reach falls back to comparing the whole frame.
TEST(IncrementalRecognizer, WhatTheStreamToldChangedIsWhereItLooks) {
    const OCREngine& engine = testOCREngine();
    IncrementalRecognizer told(engine), plain(engine);
    auto history = std::make_shared<ChangeHistory>();
    std::vector<std::string> lines = kNote;
    const std::optional<std::string> app = "code";
    PixelBuffer p1(8, 8), p2(8, 8), p3(8, 8), p4(8, 8);  // serials only

    auto a = told.recognizeDetailed(note(lines), "a", app, {p1.serial(), history});
    EXPECT_EQ(a.path, Path::first);
    plain.recognizeDetailed(note(lines), "a", app);

    // Told nothing changed: its lines again, without comparing.
    history->record(p2.serial(), p1.serial(), ChangeHistory::Areas{});
    auto same = told.recognizeDetailed(note(lines), "same", app, {p2.serial(), history});
    EXPECT_EQ(same.path, Path::unchanged);
    EXPECT_EQ(same.result.text, a.result.text);

    // A word added to the last line, told as the note's lower half.
    lines[3] += " again";
    const Image changed = note(lines);
    history->record(p3.serial(), p2.serial(), ChangeHistory::Areas{{0, changed.height / 2, changed.width, changed.height - changed.height / 2}});
    auto b = told.recognizeDetailed(changed, "b", app, {p3.serial(), history});
    auto reference = plain.recognizeDetailed(changed, "b", app);
    EXPECT_EQ(b.path, reference.path);
    EXPECT_EQ(b.result.text, reference.result.text);
    EXPECT_NE(b.result.text.find("optics again"), std::string::npos) << b.result.text;

    // A picture whose step the history lacks: compared whole, the change found.
    lines[3] += " today";
    auto c = told.recognizeDetailed(note(lines), "c", app, {p4.serial(), history});
    EXPECT_EQ(c.path, Path::partial);
    EXPECT_NE(c.result.text.find("again today"), std::string::npos) << c.result.text;
}

// Tesseract reads a window's vertical border as a blank line as tall as the
// window. Such a line touches every changed area: a word typed beside it must
// still be read on its own, not the whole screen.
TEST(IncrementalRecognizer, ABlankLineAsTallAsTheScreenDoesNotWidenAChange) {
    const OCREngine& engine = testOCREngine();
    auto before = kNote;
    auto after = kNote;
    after[1] += " today";
    const std::string border = "-fill '#303030' -draw 'rectangle 20,0 21,319'";
    Image first = note(before, border), second = note(after, border);
    auto firstResult = engine.extractText(first, "first", now());
    ASSERT_FALSE(firstResult.observations.empty());
    // The border as Tesseract reports it: blank text, one box, 2 px wide.
    TextExtractionResult::TextObservation rule;
    rule.text = " ";
    rule.confidence = 0.95f;
    rule.boundingBox = TextExtractionResult::Rect{20.0 / 1000, 0, 2.0 / 1000, 1};
    rule.wordBoxes = {rule.boundingBox};
    firstResult.observations.insert(firstResult.observations.begin(), rule);

    auto out = IncrementalRecognizer::recognizeChange(engine, first, firstResult, second, "second", now());
    EXPECT_EQ(out.path, Path::partial);
    EXPECT_LT(out.recognizedArea, 0.3);
    EXPECT_NE(out.result.text.find("harbour crane today"), std::string::npos) << out.result.text;
    EXPECT_NE(out.result.text.find("century old optics"), std::string::npos) << out.result.text;
}
