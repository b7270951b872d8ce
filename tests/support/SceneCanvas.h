#pragma once
// Screens drawn by ImageMagick's convert for the OCR tests and benchmarks:
// the fonts they use, a canvas that gathers shapes and texts and draws them
// into a PNG in one run, and the pieces more than one screen has (a menu
// bar, chat bubbles, wrapped text).

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kavio::test {

namespace fonts {
inline constexpr const char* sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* sansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr const char* mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline constexpr const char* serif = "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf";
inline constexpr const char* serifBold = "/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf";
inline constexpr const char* uiSans = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
}  // namespace fonts

// Words of `text` in lines of at most `width` characters.
std::vector<std::string> wrapText(const std::string& text, size_t width);

// Accumulates convert arguments for a 1920x1080 picture, and the text drawn.
class SceneCanvas {
public:
    explicit SceneCanvas(const std::string& background);

    void rect(int x, int y, int w, int h, const char* fill);
    void roundRect(int x, int y, int w, int h, int r, const char* fill);
    // `y` is the baseline. The text is recorded in knownText() unless `known` is false.
    void text(double x, int y, const char* font, int size, const char* color, const std::string& s, bool known = true);
    // Text drawn in pieces, recorded whole.
    void known(const std::string& s);
    const std::string& knownText() const { return text_; }
    // Throws std::runtime_error when convert cannot run or fails.
    void render(const std::filesystem::path& png) const;

private:
    void add(std::initializer_list<std::string> a) { args_.insert(args_.end(), a); }
    std::vector<std::string> args_;
    std::string text_;
};

// A bar 30 pixels high across the top: items from the left, `right` at the right end.
void drawMenuBar(SceneCanvas& c, const char* bar, const char* ink, const std::vector<std::string>& items,
                 const std::string& right);

// An editor's activity bar and file tree: `files` are (depth, name) from the top.
void drawFileTree(SceneCanvas& c, const char* bar, const char* sidebar, const char* ink,
                  const std::vector<std::pair<int, std::string>>& files);

// A browser's bookmarks bar under its address bar, and a page footer.
void drawBookmarksBar(SceneCanvas& c, const char* rule, const char* ink);
void drawPageFooter(SceneCanvas& c, const char* panel, const char* ink);

// A chat's sidebar: its workspace, channels (the third one open) and people.
void drawChatSidebar(SceneCanvas& c, const char* panel, const char* selection, const char* strong, const char* ink);

// One message of a chat: the user's in an accent bubble at the right,
// others' with their name and time in a bubble at the left.
struct ChatBubble {
    std::string author, time;
    std::vector<std::string> lines;  // wrapped
    bool mine = false;
};
struct ChatColours {
    const char *accent, *accentText, *muted, *avatar, *author, *bubble, *bubbleText;
};
// How far the next message starts below this one's top.
int chatBubbleAdvance(const ChatBubble& m);
// Draws `m` with its top at `y`; returns the next message's top.
int drawChatBubble(SceneCanvas& c, const ChatColours& colours, const ChatBubble& m, int y);

}  // namespace kavio::test
