// OCREngine on real Tesseract, with pictures drawn at test time.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <thread>

#include "OcrTestSupport.h"
#include "ScreenFixtures.h"
#include "kavio/ocr/OCREngine.h"

using namespace kavio;
using namespace kavio::test;
using Observation = TextExtractionResult::TextObservation;

namespace {

// Every call gives the same box and an empty last member, so two observations built from equal
// text and confidence compare equal in the equality checks below.
Observation line(std::string text, float confidence) { return {std::move(text), confidence, {0.1, 0.2, 0.3, 0.04}, {}}; }

// Runs f and returns the OCRError it throws. Any other exception passes through uncaught. If f
// returns normally, a non-fatal failure is recorded and the test continues with a cancelled error.
template <class F>
OCRError expectOCRError(F&& f) {
    try {
        f();
    } catch (const OCRError& e) {
        return e;
    }
    ADD_FAILURE() << "no OCRError";
    return OCRError::cancelled();
}

// The pixels of a PNG as ImageMagick decodes them, independent of the
// engine's own file loader.
Image rawImage(const fs::path& png, int width, int height) {
    // The directory and its raw file are removed when dir goes out of scope, after the bytes have
    // been read into memory.
    TempDir dir;
    auto raw = dir / "img.rgba";
    // The rgba: output format writes bare 8-bit RGBA samples with no header, so the file should
    // hold exactly width*height*4 bytes.
    auto r = runCommand("convert '" + png.string() + "' -depth 8 'rgba:" + raw.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = readFile(raw);
    Image img(width, height);
    EXPECT_EQ(bytes.size(), img.pixels.size());
    // Swaps red and blue and forces alpha to 255, turning RGBA into opaque BGRA. For example, the
    // bytes 10,20,30,128 become 30,20,10,255. Both sizes bound the loop, so a size mismatch
    // reported by the check above cannot overrun either buffer.
    for (size_t i = 0; i + 3 < bytes.size() && i + 3 < img.pixels.size(); i += 4) {
        img.pixels[i] = static_cast<uint8_t>(bytes[i + 2]);
        img.pixels[i + 1] = static_cast<uint8_t>(bytes[i + 1]);
        img.pixels[i + 2] = static_cast<uint8_t>(bytes[i]);
        img.pixels[i + 3] = 255;
    }
    return img;
}

// On Linux, each entry in /proc/self/task is one thread of this process. The result is 0 when the
// directory cannot be opened.
size_t threadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        // Skips the "." and ".." entries, which are not threads.
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A small UI-like strip: a light panel, a dark panel and a blue bubble.
struct Strip {
    // dir is declared before png, so it is constructed first. The png initializer relies on that
    // order.
    TempDir dir;
    fs::path png = dir / "strip.png";
    // These must match the -size 900x240 in the command. rawImage and the padded PixelBuffer use
    // them as the picture's size.
    static constexpr int width = 900, height = 240;
    Strip() {
        // Splits the strip at x 450 into a light left half and a dark right half, with the blue
        // bubble inside the dark half. Each of the four phrases sits on its own background: dark
        // grey on light, mid grey on light, light grey on dark, and white on blue.
        auto r = runCommand(
            "convert -size 900x240 xc:'#f5f5f5' -fill '#1e1e1e' -draw 'rectangle 450,0 899,239' "
            "-fill '#0b6bcb' -draw 'roundrectangle 470,150 880,210 14,14' "
            "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 15 "
            "-fill '#222222' -annotate +20+50 'Quarterly budget review' "
            "-fill '#9b9b9b' -annotate +20+90 'Archived conversations' "
            "-fill '#d4d4d4' -annotate +470+50 'Terminal session finished' "
            "-fill '#ffffff' -annotate +490+187 'Deployment succeeded' '" +
            png.string() + "'");
        // A failed convert throws with its stderr, so the test fails before any recognition runs.
        if (r.status != 0) throw std::runtime_error(r.err);
    }
};

}  // namespace

TEST(TextExtractionResultValue, FloorJoinAverageAndDescription) {
    // Starting 50 ms in the past means processingDuration, measured in seconds from start, must be
    // at least 0.05.
    Date start = now() - std::chrono::milliseconds(50);
    // With the engine's floor, 0.29 is dropped and 0.3 is kept, so the floor is inclusive. The
    // average of the kept lines is (0.9 + 0.3) / 2 = 0.6.
    auto r = TextExtractionResult::make("abc", {line("Hello", 0.9f), line("dropped", 0.29f), line("World", 0.3f)},
                                        OCREngine::minimumConfidence, start);
    EXPECT_EQ(r.captureId, "abc");
    EXPECT_EQ(r.text, "Hello World");
    ASSERT_EQ(r.observationCount(), 2u);
    EXPECT_EQ(r.observations[1], line("World", 0.3f));
    EXPECT_TRUE(r.hasText());
    EXPECT_FLOAT_EQ(r.averageConfidence(), 0.6f);
    EXPECT_GE(r.processingDuration, 0.05);
    EXPECT_LE(r.timestamp, now());

    // An empty line that passes still counts and adds a space.
    auto e = TextExtractionResult::make("x", {line("a", 0.5f), line("", 0.5f), line("b", 0.5f)}, 0.3f, now());
    EXPECT_EQ(e.text, "a  b");
    EXPECT_EQ(e.observationCount(), 3u);

    // When every observation is below the floor, nothing is kept and the average is 0 rather than
    // a division by zero.
    auto none = TextExtractionResult::make("x", {line("noise", 0.1f)}, 0.3f, now());
    EXPECT_FALSE(none.hasText());
    EXPECT_EQ(none.averageConfidence(), 0.0f);

    // The fields are set directly, without make, so description() is checked on its own. The
    // average (0.5 + 0.7) / 2 prints as 0.60, and 0.1234 s prints with two decimals as 0.12s.
    TextExtractionResult d;
    d.captureId = "abc";
    d.text = "Hello World";
    d.observations = {line("Hello", 0.5f), line("World", 0.7f)};
    d.processingDuration = 0.1234;
    EXPECT_EQ(d.description(),
              "TextExtractionResult(captureId: abc, chars: 11, observations: 2, avgConfidence: 0.60, duration: 0.12s)");
    // In UTF-8, ü and ß take two bytes each, so the string has 7 bytes but 5 characters.
    d.text = "Grüße";  // characters, not bytes
    EXPECT_NE(d.description().find("chars: 5,"), std::string::npos);
}

// Each factory prefixes its argument with a fixed phrase. All cases share one error domain.
TEST(OCRErrorTexts, EachCaseHasItsDescription) {
    EXPECT_STREQ(OCRError::imageNotFound("/a/b.png").what(), "Image file not found: /a/b.png");
    EXPECT_STREQ(OCRError::imageLoadFailed("why").what(), "Failed to load image: why");
    EXPECT_STREQ(OCRError::recognitionFailed("engine").what(), "Text recognition failed: engine");
    EXPECT_STREQ(OCRError::cancelled().what(), "OCR processing was cancelled");
    EXPECT_EQ(OCRError::cancelled().domain(), "com.kavio.OCRError");
}

TEST(OCREngineInput, MissingUnreadableAndEmptyPicturesGiveTheirErrors) {
    TempDir dir;
    OCREngine engine;
    // The space in the name checks that the path reaches the message unaltered.
    auto missing = dir / "nothing here.png";
    auto e = expectOCRError([&] { engine.extractText(missing, "id"); });
    EXPECT_EQ(e.kind(), OCRError::Kind::imageNotFound);
    EXPECT_EQ(e.description(), "Image file not found: " + missing.string());

    // Text, a truncated PNG, a directory and a PNG whose header claims
    // 100 000 x 100 000 pixels: refused, never a crash.
    writeFile(dir / "notes.txt", "just some words\n");
    // Draws a real PNG whose bytes are then cut in half or patched to make unreadable variants.
    drawTextImage(dir / "full.png", 300, 80, "#ffffff", {{10, 50, 24, "#000000", "Truncated"}});
    std::string png = readFile(dir / "full.png");
    writeFile(dir / "cut.png", png.substr(0, png.size() / 2));
    std::string huge = png;
    // In a PNG, bytes 16 to 23 are the width and height fields of the IHDR chunk, each a
    // big-endian 32-bit number.
    const unsigned char dims[8] = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};  // IHDR width and height
    for (int i = 0; i < 8; ++i) huge[16 + i] = static_cast<char>(dims[i]);
    writeFile(dir / "huge.png", huge);
    // A directory with a picture's extension must fail as a load error, not as a missing file.
    fs::create_directory(dir / "folder.png");
    for (const char* name : {"notes.txt", "cut.png", "huge.png", "folder.png"}) {
        auto err = expectOCRError([&] { engine.extractText(dir / name, "id"); });
        EXPECT_EQ(err.kind(), OCRError::Kind::imageLoadFailed) << name;
        // The message names the file by its name only, not its full path.
        EXPECT_EQ(err.description(), std::string("Failed to load image: Not a picture Kavio can read: ") + name);
    }

    // This overload takes an Image and a start time. An Image with no pixels is a load error.
    auto empty = expectOCRError([&] { engine.extractText(Image(), "id", now()); });
    EXPECT_EQ(empty.description(), "Failed to load image: The picture has no pixels");
    PixelBuffer nothing(0, 0);
    // An empty PixelBuffer goes a different way from an empty Image: it is reported as a
    // recognition failure.
    EXPECT_EQ(expectOCRError([&] { engine.extractText(nothing, "id"); }).kind(), OCRError::Kind::recognitionFailed);
}

TEST(OCREngineInput, LanguageDataIsFoundOrItsAbsenceReported) {
    TempDir dir;
    {
        // While this block runs, the prefix points at an empty temporary directory, so no language
        // data can be found there.
        ScopedEnv prefix("TESSDATA_PREFIX", dir.path().string());
        EXPECT_EQ(OCREngine::findDataDirectory(), std::nullopt);
        // Building the engine without data does not throw. The error appears only at extractText,
        // and it names both the missing file and the directory that was searched.
        OCREngine engine;
        auto e = expectOCRError([&] { engine.extractText(Image(8, 8), "id", now()); });
        EXPECT_EQ(e.kind(), OCRError::Kind::recognitionFailed);
        EXPECT_NE(e.description().find("eng.traineddata"), std::string::npos) << e.description();
        EXPECT_NE(e.description().find(dir.path().string()), std::string::npos) << e.description();
    }
    // Outside the block, the normal lookup must find the installed data. Its eng.traineddata is
    // copied below.
    auto system = OCREngine::findDataDirectory();
    ASSERT_TRUE(system) << "install tesseract-ocr-eng";
    // The parent of a "tessdata" folder is accepted as well, as Tesseract does.
    fs::create_directories(dir / "tessdata");
    fs::copy_file(*system / "eng.traineddata", dir / "tessdata" / "eng.traineddata");
    ScopedEnv prefix("TESSDATA_PREFIX", dir.path().string());
    // The prefix directory holds no data itself, only its tessdata subfolder, and the lookup
    // returns that subfolder.
    EXPECT_EQ(OCREngine::findDataDirectory(), dir / "tessdata");
    // A directory given explicitly that does not exist leaves the engine with no data directory.
    EXPECT_EQ(OCREngine(dir / "nowhere").dataDirectory(), std::nullopt);
}

TEST(OCREngineRecognition, BlankPictureGivesAnEmptyResult) {
    TempDir dir;
    // A uniform dark picture with no text must give an empty but valid result, not an error.
    drawTextImage(dir / "blank.png", 640, 360, "#2b2b2b", {});
    auto r = OCREngine().extractText(dir / "blank.png", "blank");
    EXPECT_EQ(r.captureId, "blank");
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.observations.empty());
    EXPECT_FALSE(r.hasText());
    EXPECT_EQ(r.averageConfidence(), 0.0f);
    // A picture of a few pixels is no text either.
    Image tiny(3, 2);
    std::fill(tiny.pixels.begin(), tiny.pixels.end(), 255);
    EXPECT_FALSE(OCREngine().extractText(tiny, "tiny", now()).hasText());
}

TEST(OCREngineRecognition, LinesInReadingOrderWithNormalisedBoxes) {
    TempDir dir;
    // The baselines are at y 90 and y 200 in a 300-pixel-high picture, so "Hello" is the upper
    // line.
    drawTextImage(dir / "two.png", 800, 300, "#ffffff",
                  {{40, 90, 40, "#000000", "Hello"}, {40, 200, 40, "#000000", "World"}});
    auto r = OCREngine().extractText(dir / "two.png", "two");
    EXPECT_EQ(r.text, "Hello World");
    ASSERT_EQ(r.observations.size(), 2u);
    const auto& a = r.observations[0].boundingBox;
    const auto& b = r.observations[1].boundingBox;
    // Boxes have their origin at the top left with y growing downward: the first line's bottom
    // lies above the second line's top.
    EXPECT_LT(a.y + a.height, b.y);
    // "Hello" at 40 px is about 110 px wide from x = 40 and 30 px tall above y = 90.
    EXPECT_NEAR(a.x, 40.0 / 800, 0.02);
    EXPECT_NEAR(a.y + a.height, 90.0 / 300, 0.03);
    EXPECT_GT(a.width, 80.0 / 800);
    EXPECT_LT(a.width, 160.0 / 800);
    for (const auto& o : r.observations) {
        EXPECT_GE(o.confidence, OCREngine::minimumConfidence);
        EXPECT_LE(o.confidence, 1.0f);
        for (double v : {o.boundingBox.x, o.boundingBox.y, o.boundingBox.x + o.boundingBox.width,
                         o.boundingBox.y + o.boundingBox.height}) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
        }
    }
}

TEST(OCREngineRecognition, FileImageAndPixelBufferAgreeOnMixedPanels) {
    Strip strip;
    OCREngine engine;
    // The same engine is used for all three inputs, so the three results can be compared directly.
    auto fromFile = engine.extractText(strip.png, "file");
    for (const char* phrase : {"Quarterly budget review", "Archived conversations", "Terminal session finished",
                               "Deployment succeeded"})
        EXPECT_NE(fromFile.text.find(phrase), std::string::npos) << phrase << " in: " << fromFile.text;

    // The pixels come from ImageMagick's decoder, so this checks the Image path without going
    // through the engine's file loader.
    Image img = rawImage(strip.png, Strip::width, Strip::height);
    auto fromImage = engine.extractText(img, "image", now());
    EXPECT_EQ(fromImage.text, fromFile.text);
    EXPECT_EQ(fromImage.captureId, "image");

    // A capture buffer with padded rows.
    PixelBuffer buffer(Strip::width, Strip::height, Strip::width * 4 + 64);
    for (int y = 0; y < Strip::height; ++y) {
        // Copies only the pixel bytes of each row and leaves the padding after them.
        std::memcpy(buffer.mutableRow(y), img.row(y), img.bytesPerRow());
        std::memset(buffer.mutableRow(y) + img.bytesPerRow(), 0x7f, 64);
    }
    auto fromBuffer = engine.extractText(buffer, "frame-1");
    EXPECT_EQ(fromBuffer.text, fromFile.text);
    EXPECT_EQ(fromBuffer.captureId, "frame-1");
    // The same pixels give the same lines, boxes and confidences.
    EXPECT_EQ(fromBuffer.observations, fromImage.observations);
}

TEST(OCREngineRecognition, ThreadsRecogniseSideBySideWithoutOpenMPWorkers) {
    Strip strip;
    OCREngine engine;
    // The baseline thread count is taken after a first recognition, so any threads that first call
    // starts are already included in it.
    auto expected = engine.extractText(strip.png, "main").text;
    size_t before = threadCount();
    std::atomic<int> agree{0};
    std::vector<std::thread> threads;
    // Two threads each run two extractions on one shared engine. All four texts must match the
    // single-threaded result.
    for (int k = 0; k < 2; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i)
                if (engine.extractText(strip.png, "t").text == expected) ++agree;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(agree, 4);
    // Tesseract's OpenMP would leave a pool of worker threads behind.
    EXPECT_EQ(threadCount(), before);
}

// Terminals side by side (see drawTerminals): each one's lines are read
// whole, apart from the other's and with their first letters.
TEST(OCREngineRecognition, WindowsSideBySideAreReadApartWithTheirFirstLetters) {
    // Each line's first word differs from every other line's. That word is how each line is looked
    // up in the result.
    const std::vector<std::string> light = {"zebrafalcon ledger quarterly", "second harbour lantern",
                                            "wizard yodel jumping", "violet mountain express"};
    const std::vector<std::string> dark = {"orchard timber lagoon", "walnut canyon pebble", "yellow saddle kettle",
                                           "anchor meadow ripple", "velvet copper island"};
    TempDir dir;
    drawTerminals(dir / "terminals.png", light, dark);
    auto result = testOCREngine().extractText(dir / "terminals.png", "terminals");
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Terminal bounds are in pixels of the 1000-pixel-wide picture. Multiplying the fractional box
    // by 1000 puts it in the same units.
    for (const auto& [lines, terminal] : {std::pair{light, kLightTerminal}, std::pair{dark, kDarkTerminal}})
        for (const auto& expected : lines) {
            // Takes the text up to the first space. If there is no space, find returns npos and
            // the whole line is used.
            const std::string first = expected.substr(0, expected.find(' '));
            auto o = std::find_if(result.observations.begin(), result.observations.end(), [&](const Observation& line) {
                // The comparison is in lower case, so a capital letter read by the recognizer does
                // not hide a line.
                return lower(line.text).find(first) != std::string::npos;
            });
            ASSERT_NE(o, result.observations.end()) << expected << " in: " << result.text;
            // The whole line must match. A line merged with the other window's line, or one
            // missing its first letters, contains the first word but fails this check.
            EXPECT_EQ(lower(o->text), expected) << "read with the other window's line or without its first letters";
            EXPECT_GE(o->boundingBox.x * 1000, terminal.left) << expected;
            EXPECT_LE((o->boundingBox.x + o->boundingBox.width) * 1000, terminal.right) << expected;
        }
}

struct ScreenCase {
    ScreenKind kind;
    bool dark;
};
// gtest calls this to print a parameter in failure output.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << screenKindName(c.kind) << (c.dark ? " dark" : " light"); }

class UIScreens : public ::testing::TestWithParam<ScreenCase> {};

// Whole 1920x1080 screens; the benchmark measures all eight, these two guard
// against regressions (low-contrast sidebar and 13 px syntax colours; white
// on blue bubbles in a dark theme).
TEST_P(UIScreens, MostWordsAreFound) {
    TempDir dir;
    auto fixture = renderScreenFixture(GetParam().kind, GetParam().dark, dir / "screen.png");
    auto r = testOCREngine().extractText(dir / "screen.png", fixture.name);
    auto recall = wordRecall(fixture.text, r.text);
    std::string missing;
    for (const auto& m : recall.missing) missing += m + " ";
    // At least 93 % of the fixture's words must appear in the recognized text. The words that are
    // missing are listed on failure.
    EXPECT_GE(recall.ratio(), 0.93) << fixture.name << " missing: " << missing;
    EXPECT_GT(r.averageConfidence(), 0.7f);
}

// Each instance is named by its screen kind followed by Light or Dark. gtest requires these names
// to be letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(OCREngine, UIScreens,
                         ::testing::Values(ScreenCase{ScreenKind::editor, false}, ScreenCase{ScreenKind::chat, true}),
                         [](const auto& info) {
                             return std::string(screenKindName(info.param.kind)) + (info.param.dark ? "Dark" : "Light");
                         });
