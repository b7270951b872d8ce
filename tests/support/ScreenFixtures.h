#pragma once
// UI-like 1920x1080 screens with known text, drawn by ImageMagick's convert
// with the DejaVu and Liberation fonts: menus, a code editor, a chat and a web
// article, each in a light and a dark theme. Used by the OCR tests and the OCR
// benchmark to measure how many of the drawn words recognition finds.

#include <filesystem>
#include <string>
#include <vector>

namespace kavio::test {

enum class ScreenKind { menus, editor, chat, article };

struct ScreenFixture {
    std::string name;  // e.g. "editor-dark"
    ScreenKind kind;
    bool dark;
    std::string text;  // every drawn text, joined by spaces
};

std::vector<ScreenKind> allScreenKinds();
const char* screenKindName(ScreenKind kind);

// Draws the screen into `png`; throws std::runtime_error when convert fails.
ScreenFixture renderScreenFixture(ScreenKind kind, bool dark, const std::filesystem::path& png);

// Lower-cased runs of letters and digits that hold at least four letters.
std::vector<std::string> significantWords(const std::string& text);

// Share of the expected text's significant words (counted with repeats) that
// the recognised text contains, ignoring letter case.
struct WordRecall {
    int expected = 0;
    int found = 0;
    std::vector<std::string> missing;
    double ratio() const { return expected ? static_cast<double>(found) / expected : 1.0; }
};
WordRecall wordRecall(const std::string& expected, const std::string& recognised);

}  // namespace kavio::test
