// The recognizer's settings: the screen layout (Tesseract's table,
// vertical-text and pitch steps skipped) and engines without word lists
// must read every text the full layout reads, and switching between engines
// with and without word lists on one thread must work both ways.
#include <gtest/gtest.h>

#include "OcrTestSupport.h"
#include "kavio/ocr/OCREngine.h"
#include "ocr/ImageFile.h"
#include "ocr/ScreenImage.h"
#include "ocr/TesseractRecognizer.h"

using namespace kavio;
using namespace kavio::test;

namespace {

struct SettingsCase {
    const char* name;
    ocr::RecognizerSettings settings;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Two columns of a settings dialog side by side.
const std::vector<DrawnText> kColumns = {
    {30, 40, 15, "#202020", "Appearance"},      {30, 80, 15, "#202020", "Notifications"},
    {30, 120, 15, "#202020", "Privacy"},        {420, 40, 15, "#202020", "Follow the system theme"},
    {420, 80, 15, "#202020", "Show message previews"}, {420, 120, 15, "#202020", "Clear history on exit"},
};

class RecognizerChoices : public ::testing::TestWithParam<SettingsCase> {};

}  // namespace

TEST_P(RecognizerChoices, ReadEveryText) {
    auto dataDirectory = OCREngine::findDataDirectory();
    if (!dataDirectory) GTEST_SKIP() << "no Tesseract language data";
    TempDir dir;
    drawTextImage(dir / "columns.png", 800, 160, "#fafafa", kColumns);
    Image image = ocr::readImageFile(dir / "columns.png");
    auto prepared = ocr::prepareScreenImage(image.pixels.data(), image.width, image.height, image.bytesPerRow(),
                                            {ocr::Polarity::regional, 1.1});
    auto lines = ocr::recognizeLines(prepared, dataDirectory->string(), GetParam().settings);
    std::string text;
    for (const auto& l : lines) text += l.text + "\n";
    for (const auto& t : kColumns)
        EXPECT_NE(text.find(t.text), std::string::npos) << GetParam().name << ": \"" << t.text << "\" missing from\n"
                                                        << text;
    for (const auto& l : lines) {
        EXPECT_GT(l.confidence, 0.7f) << l.text;
        EXPECT_TRUE(l.left >= 0 && l.top >= 0 && l.left + l.width <= prepared.width &&
                    l.top + l.height <= prepared.height)
            << l.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Recognizer, RecognizerChoices,
                         ::testing::Values(SettingsCase{"fullLayout", {3, 0.0, 0, false, true}},
                                           SettingsCase{"screenLayout", {3, 0.0, 0, true, true}},
                                           SettingsCase{"withoutWordLists", {3, 0.0, 0, true, false}},
                                           // Back to the word lists: a new engine again.
                                           SettingsCase{"screenLayoutAgain", {3, 0.0, 0, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });
