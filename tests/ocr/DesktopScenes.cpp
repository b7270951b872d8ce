/*
 * Builds synthetic desktop screenshots for OCR tests. A seeded TextSource supplies words,
 * sentences, code lines and log lines, and four window kinds (editor, terminal, chat and article)
 * each hold their own text state. That state is changed by type() and scroll() and painted onto a
 * SceneCanvas by draw(). SceneWindow::render paints a window onto a black canvas and writes it to
 * a PNG. picture() does the same in a fresh temporary directory and reads the result back through
 * OCREngine::readImage. Light and dark Themes supply every colour, and monospaced positions are
 * derived from a fixed 8-pixel cell.
 */
#include "DesktopScenes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "SceneCanvas.h"
#include "kavio/ocr/OCREngine.h"

namespace kavio::test {
namespace {

// DejaVu Sans Mono at 13 px, hinted.
constexpr int kAdvance = 8;

// Each field is a colour string. kLight and kDark fill the fields by position, so their values
// must stay in the same order as these declarations.
struct Theme {
    const char *window, *panel, *sidebar, *sidebarText, *text, *muted, *border, *accent, *accentText, *menuBar,
        *menuText, *selection, *link, *bubble, *bubbleText, *keyword, *comment, *lineNo;
};
const Theme kLight{"#ffffff", "#f3f3f3", "#f3f3f3", "#8a8a8a", "#1f1f1f", "#6e6e6e", "#d0d0d0", "#0b6bcb", "#ffffff",
                   "#ececec", "#222222", "#cfe3ff", "#1a5fb4", "#e9e9eb", "#1f1f1f", "#0000ff", "#008000", "#237893"};
const Theme kDark{"#1e1e1e", "#252526", "#252526", "#8f8f8f", "#d4d4d4", "#8b8b8b", "#3c3c3c", "#0b6bcb", "#ffffff",
                  "#2d2d2d", "#cccccc", "#264f78", "#8ab4f8", "#3a3a3c", "#e5e5e5", "#569cd6", "#6a9955", "#858585"};

// The pool word() draws from. It is all lower-case, which is why callers use capitalised() where a
// capital is wanted.
const std::vector<std::string> kWords = {
    "account",   "address",  "answer",   "archive",  "balance",  "battery",  "border",   "branch",   "bridge",
    "budget",    "button",   "camera",   "capture",  "channel",  "chapter",  "clock",    "cluster",  "column",
    "comment",   "company",  "config",   "contract", "counter",  "country",  "current",  "customer", "database",
    "deadline",  "default",  "delivery", "design",   "device",   "display",  "document", "download", "editor",
    "energy",    "engine",   "evening",  "example",  "feature",  "figure",   "filter",   "folder",   "format",
    "forward",   "frame",    "garden",   "gateway",  "general",  "harbour",  "header",   "history",  "holiday",
    "import",    "index",    "invoice",  "island",   "kitchen",  "language", "layout",   "library",  "license",
    "lighthouse", "machine", "manager",  "market",   "meeting",  "memory",   "message",  "method",   "minute",
    "morning",   "mountain", "network",  "number",   "object",   "office",   "option",   "package",  "palette",
    "partner",   "payment",  "picture",  "planning", "platform", "pointer",  "process",  "profile",  "project",
    "question",  "reader",   "record",   "release",  "report",   "request",  "result",   "review",   "river",
    "schedule",  "screen",   "search",   "season",   "section",  "service",  "session",  "setting",  "shadow",
    "signal",    "station",  "storage",  "street",   "summary",  "support",  "system",   "table",    "target",
    "teacher",   "theme",    "ticket",   "timeline", "traffic",  "travel",   "update",   "upload",   "valley",
    "version",   "village",  "weather",  "window",   "winter",   "worker",   "yellow",   "quarter",  "sample",
};
// Short connecting words that sentence() mixes in among the longer pool words.
const std::vector<std::string> kSmall = {"the", "and", "for", "with", "from", "into", "over", "after", "before", "while"};

// Upper-cases only the first byte and returns an empty string unchanged.
std::string capitalised(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Monospaced text at 13 px; convert drops leading blanks, so the text moves
// by as many cells instead.
void mono(SceneCanvas& c, int x, int y, const char* color, const std::string& s) {
    // For example, "    return x;" has first = 4, so "return x;" is drawn 32 pixels to the right.
    // A line of nothing but blanks draws nothing.
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return;
    c.text(x + static_cast<int>(first) * kAdvance, y, fonts::mono, 13, color, s.substr(first));
}

}  // namespace

// --- text ------------------------------------------------------------------

std::string TextSource::word() { return kWords[static_cast<size_t>(number(0, static_cast<int>(kWords.size()) - 1))]; }

// Each word is taken from kSmall when number(0, 3) returns 0 and from the main pool otherwise. The
// whole sentence is then capitalised and closed with a period, so words = 0 yields just ".".
std::string TextSource::sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += number(0, 3) == 0 ? kSmall[static_cast<size_t>(number(0, static_cast<int>(kSmall.size()) - 1))] : word();
    }
    return capitalised(s) + ".";
}

std::string TextSource::codeLine() {
    // The indent is 0, 4 or 8 spaces.
    std::string indent(static_cast<size_t>(4 * number(0, 2)), ' ');
    // All four words are drawn before the shape is chosen, so each call uses the generator in the
    // same pattern whichever case follows.
    std::string a = word(), b = capitalised(word()), c = word(), d = word();
    switch (number(0, 7)) {
        case 0: return indent + "auto " + a + b + " = " + c + "." + d + "(" + word() + ");";
        case 1: return indent + "if (" + a + " && " + c + "." + d + "()) return " + word() + ";";
        case 2: return indent + "// " + sentence(number(5, 9));
        case 3: return indent + "for (const auto& " + a + " : " + c + b + ") {";
        // The extra four spaces make this line read as the body of a loop opened one level up.
        case 4: return indent + "    " + a + b + ".push_back(" + c + ");";
        case 5: return indent + "return " + a + b + "(" + c + ", " + d + ");";
        case 6: return indent + "const std::string " + a + b + " = \"" + word() + " " + word() + "\";";
        default: return indent + "}";
    }
}

std::string TextSource::logLine() {
    // The counter moves before the clock is formatted. For example, a counter of 61 gives
    // "12:01:01", and the build case shows 61 % 400 as "[61/400]".
    ++logCounter_;
    char time[32];
    std::snprintf(time, sizeof time, "12:%02d:%02d", (logCounter_ / 60) % 60, logCounter_ % 60);
    switch (number(0, 4)) {
        case 0:
            return "[" + std::to_string(logCounter_ % 400) + "/400] Building CXX object kaviokit/src/" + word() + "/" +
                   capitalised(word()) + capitalised(word()) + ".cpp.o";
        case 1: return std::string(time) + " INFO " + word() + " " + word() + " finished in " + std::to_string(number(2, 900)) + " ms";
        case 2: return std::string(time) + " WARN " + sentence(number(4, 8));
        case 3: return "test " + capitalised(word()) + capitalised(word()) + "." + word() + capitalised(word()) + " ... ok";
        default: return std::string(time) + " DEBUG " + word() + "=" + std::to_string(number(0, 99999)) + " " + word() + "=" + word();
    }
}

// --- windows ---------------------------------------------------------------

void SceneWindow::render(const std::filesystem::path& png) const {
    // The black base colour only shows where draw() leaves the canvas unpainted.
    SceneCanvas canvas("#000000");
    draw(canvas);
    canvas.render(png);
}

Image SceneWindow::picture() const {
    char dir[] = "/tmp/kavio-scene-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in `dir` itself, so the array must stay writable and
    // must hold the final name afterwards.
    if (!mkdtemp(dir)) throw std::runtime_error("cannot make a temporary directory");
    std::filesystem::path png = std::filesystem::path(dir) / "scene.png";
    try {
        render(png);
        // The image is read back before the directory is deleted. On every path out of this block
        // the directory is removed, and any error is rethrown unchanged.
        Image image = OCREngine::readImage(png);
        std::filesystem::remove_all(dir);
        return image;
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
}

namespace {

void menuBar(SceneCanvas& c, const Theme& t, const std::vector<std::string>& items, const std::string& right) {
    // Passes the theme's menu colours on, so every window builds its menu bar the same way.
    drawMenuBar(c, t.menuBar, t.menuText, items, right);
}

// A line whose first token is one of these has that token drawn in the keyword colour.
const std::vector<std::string> kKeywords = {"auto", "if", "for", "return", "const", "void", "bool", "while"};

}  // namespace

EditorWindow::EditorWindow(bool dark, uint32_t seed) : dark_(dark), source_(seed) {
    // Starts with 400 generated lines and the cursor on the 39th, counting from one.
    for (int i = 0; i < 400; ++i) lines_.push_back(source_.codeLine());
    cursor_ = 38;
}

void EditorWindow::keepCursorVisible() {
    // Scrolls only as far as needed. A cursor below the window becomes the last visible row, and a
    // cursor above it becomes the first.
    if (cursor_ - top_ >= kRows) top_ = cursor_ - kRows + 1;
    if (cursor_ < top_) top_ = cursor_;
}

void EditorWindow::type(int characters) {
    for (int i = 0; i < characters; ++i) {
        // When no text is waiting, a new empty line is opened below the cursor and the cursor
        // moves onto it. So the first character after construction or placeCursor starts a fresh
        // line, and the rest of the generated code line follows one character per step.
        if (pending_.empty()) {
            lines_.insert(lines_.begin() + cursor_ + 1, std::string());
            ++cursor_;
            pending_ = source_.codeLine();
        }
        lines_[static_cast<size_t>(cursor_)] += pending_[0];
        pending_.erase(0, 1);
    }
    // Visibility is fixed once after the whole burst rather than after each character.
    keepCursorVisible();
}

void EditorWindow::scroll(int lines) {
    // The upper bound keeps the last page full: top_ never goes past the point where the final
    // line sits on the bottom row.
    top_ = std::clamp(top_ + lines, 0, static_cast<int>(lines_.size()) - kRows);
}

void EditorWindow::placeCursor(int row) {
    // The row counts from the first visible line, and the cursor is capped at the last line.
    // Clearing pending_ makes the next type() call begin a new line below the new cursor.
    cursor_ = std::min(top_ + row, static_cast<int>(lines_.size()) - 1);
    pending_.clear();
}

void EditorWindow::insertLine(const std::string& text) {
    // The new line goes below the cursor, and the cursor moves onto it.
    lines_.insert(lines_.begin() + cursor_ + 1, text);
    ++cursor_;
    keepCursorVisible();
}

// The row counts from the first visible line, not from the top of the file.
void EditorWindow::replaceLine(int row, const std::string& text) { lines_[static_cast<size_t>(top_ + row)] = text; }

void EditorWindow::draw(SceneCanvas& c) const {
    const Theme& t = dark_ ? kDark : kLight;
    c.rect(0, 0, 1920, 1080, t.window);
    const char* plain = t.text;
    // Rows are 19 pixels apart, starting at y = 86.
    for (int r = 0; r < kRows && top_ + r < static_cast<int>(lines_.size()); ++r) {
        const std::string& line = lines_[static_cast<size_t>(top_ + r)];
        const int y = 86 + r * 19;
        std::string num = std::to_string(top_ + r + 1);
        // Line numbers end at x = 350. For example, "40" has two cells and starts at 350 - 16 =
        // 334.
        mono(c, 350 - static_cast<int>(num.size()) * kAdvance, y, t.lineNo, num);
        size_t indent = line.find_first_not_of(' ');
        // A blank line keeps its number but draws no text.
        if (indent == std::string::npos) continue;
        if (line.compare(indent, 2, "//") == 0) {
            mono(c, 372, y, t.comment, line);
            continue;
        }
        // The first token runs up to the first space or parenthesis. For "    if (a" it is "if": "
        // if" is drawn in the keyword colour, and the rest is drawn from cell 6 onward at 372 + 6
        // * 8.
        size_t end = line.find_first_of(" (", indent);
        std::string first = line.substr(indent, end == std::string::npos ? std::string::npos : end - indent);
        if (std::find(kKeywords.begin(), kKeywords.end(), first) != kKeywords.end()) {
            mono(c, 372, y, t.keyword, line.substr(0, indent + first.size()));
            if (end != std::string::npos)
                mono(c, 372 + static_cast<int>(end) * kAdvance, y, plain, line.substr(end));
        } else {
            mono(c, 372, y, plain, line);
        }
    }
    // The caret is drawn only when the cursor row is on screen, one pixel past the last character
    // of its line.
    if (cursor_ >= top_ && cursor_ < top_ + kRows) {
        int x = 372 + static_cast<int>(lines_[static_cast<size_t>(cursor_)].size()) * kAdvance + 1;
        c.rect(x, 86 + (cursor_ - top_) * 19 - 13, 2, 17, plain);
    }
    // Scroll bar.
    const int track = 1058 - 64;
    const int thumb = std::max(30, track * kRows / static_cast<int>(lines_.size()));
    const int maxTop = std::max(1, static_cast<int>(lines_.size()) - kRows);
    c.rect(1904, 64 + (track - thumb) * top_ / maxTop, 12, thumb, t.border);

    // The menu bar, file tree, tabs and status bar are drawn after the text, so they sit on top of
    // any of it they overlap.
    menuBar(c, t, {"File", "Edit", "Selection", "View", "Terminal", "Window", "Help"}, "FrameChange.cpp - kavio");
    drawFileTree(c, t.panel, t.sidebar, t.sidebarText, {
        {0, "KAVIO"},          {1, "kaviokit"},      {2, "include"},          {2, "ocr"},
        {3, "FrameChange.cpp"}, {3, "OCREngine.cpp"}, {3, "ScreenImage.cpp"}, {2, "capture"},
        {3, "DisplayStreams.cpp"}, {1, "tests"},     {2, "ocr"},              {3, "DesktopScenes.cpp"},
        {1, "bench"},          {1, "README.md"}});
    c.rect(320, 30, 1600, 34, t.panel);
    c.rect(320, 30, 200, 34, t.window);
    c.text(336, 52, fonts::sans, 13, t.text, "FrameChange.cpp");
    c.text(546, 52, fonts::sans, 13, t.muted, "OCREngine.h");
    c.text(700, 52, fonts::sans, 13, t.muted, "CMakeLists.txt");

    c.rect(0, 1058, 1920, 22, t.accent);
    c.text(12, 1074, fonts::sans, 12, t.accentText, "main");
    c.text(80, 1074, fonts::sans, 12, t.accentText, "Synchronized");
    c.text(1440, 1074, fonts::sans, 12, t.accentText,
           "Line " + std::to_string(cursor_ + 1) + ", Column " +
               std::to_string(lines_[static_cast<size_t>(cursor_)].size() + 1));
    c.text(1640, 1074, fonts::sans, 12, t.accentText, "Spaces: 4");
    c.text(1730, 1074, fonts::sans, 12, t.accentText, "UTF-8");

    if (menuOpen_) {
        const std::vector<std::pair<std::string, std::string>> items = {
            {"Undo Typing", "Ctrl+Z"}, {"Redo", "Ctrl+Y"},           {"Cut", "Ctrl+X"},
            {"Copy", "Ctrl+C"},        {"Paste", "Ctrl+V"},          {"Find", "Ctrl+F"},
            {"Replace", "Ctrl+H"},     {"Find in Files", "Ctrl+Shift+F"}, {"Toggle Comment", "Ctrl+/"},
            {"Format Document", "Ctrl+Shift+I"}};
        const int mx = 60, my = 30, mw = 320;
        // The border rectangle is 20 + 28 per item tall, which is 300 pixels for these ten items.
        // The panel sits one pixel inside it on the left, right and bottom, leaving a one-pixel
        // outline.
        c.rect(mx, my, mw, 20 + 28 * static_cast<int>(items.size()), t.border);
        c.rect(mx + 1, my, mw - 2, 19 + 28 * static_cast<int>(items.size()), t.panel);
        int iy = my + 10;
        for (const auto& [label, key] : items) {
            c.text(mx + 24, iy + 19, fonts::uiSans, 14, t.text, label);
            c.text(mx + mw - 20 - static_cast<int>(key.size()) * 8, iy + 19, fonts::uiSans, 13, t.muted, key);
            iy += 28;
        }
    }
}

TerminalWindow::TerminalWindow(uint32_t seed) : source_(seed), prompt_("dev@workstation:~/kavio$") {
    // The terminal starts with one screenful of log output.
    for (int i = 0; i < kRows; ++i) lines_.push_back(source_.logLine());
}

void TerminalWindow::type(int characters) {
    static const std::vector<std::string> commands = {"git status --short", "ninja -C build kavio",
                                                      "grep -rn carried kaviokit/src", "ls -la tests/ocr",
                                                      "build/tests/ocr_tests --gtest_brief=1"};
    for (int i = 0; i < characters; ++i) {
        if (pending_.empty()) {
            // Once the prompt line's command is fully typed, the next character stands for Enter.
            // Two to six log lines are printed, then a new prompt line opens and the next command
            // starts being typed.
            if (!lines_.empty() && lines_.back().rfind(prompt_, 0) == 0) {
                // Enter: the command runs and prints.
                int n = source_.number(2, 6);
                for (int k = 0; k < n; ++k) lines_.push_back(source_.logLine());
            }
            lines_.push_back(prompt_ + " ");
            pending_ = commands[static_cast<size_t>(source_.number(0, static_cast<int>(commands.size()) - 1))];
        }
        lines_.back() += pending_[0];
        pending_.erase(0, 1);
    }
    // Only the newest 400 lines are kept, so the history stays bounded however long a test types.
    if (lines_.size() > 400) lines_.erase(lines_.begin(), lines_.end() - 400);
}

void TerminalWindow::scroll(int lines) {
    // A terminal scrolls by printing more output, not by moving a viewport, and the same 400-line
    // cap applies.
    for (int i = 0; i < lines; ++i) lines_.push_back(source_.logLine());
    if (lines_.size() > 400) lines_.erase(lines_.begin(), lines_.end() - 400);
}

void TerminalWindow::draw(SceneCanvas& c) const {
    c.rect(0, 0, 1920, 1080, "#1c1c1c");
    // Only the last kRows lines are drawn, 18 pixels apart starting at y = 58.
    const size_t first = lines_.size() > kRows ? lines_.size() - kRows : 0;
    for (size_t i = first; i < lines_.size(); ++i) {
        const int y = 58 + static_cast<int>(i - first) * 18;
        const std::string& line = lines_[i];
        if (line.rfind(prompt_, 0) == 0) {
            mono(c, 12, y, "#8ae234", prompt_);
            // The command starts one cell after the prompt, skipping the space that each prompt
            // line carries.
            mono(c, 12 + static_cast<int>(prompt_.size() + 1) * kAdvance, y, "#eeeeec",
                   line.substr(prompt_.size() + 1));
        } else {
            mono(c, 12, y, line.find(" WARN ") != std::string::npos ? "#fce94f" : "#d0d0d0", line);
        }
    }
    // The title bar is drawn last, so it sits on top of whatever occupies the topmost rows.
    c.rect(0, 0, 1920, 36, "#2b2b2b");
    c.text(820, 24, fonts::sans, 13, "#dddddd", "dev@workstation: ~/kavio");
}

ChatWindow::ChatWindow(bool dark, uint32_t seed, int messages) : dark_(dark), source_(seed) {
    // Every third message, at index 2, 5, 8 and so on, is the user's own.
    for (int i = 0; i < messages; ++i) addMessage(i % 3 == 2, source_.sentence(source_.number(6, 22)));
}

void ChatWindow::addMessage(bool mine, const std::string& text) {
    static const std::vector<std::string> people = {"Amelia Hart", "Jonas Berg", "Priya Raman", "Tomasz Nowak"};
    char time[8];
    // The clock reads "09:MM" and wraps after 59 minutes. The buffer of 8 holds those five
    // characters plus the terminator.
    std::snprintf(time, sizeof time, "09:%02d", minute_ % 60);
    ++minute_;
    // The user's own messages carry an empty author name. Everyone else's author is picked from
    // the four names.
    messages_.push_back({mine ? "" : people[static_cast<size_t>(source_.number(0, 3))], time, text, mine});
}

void ChatWindow::type(int characters) {
    for (int i = 0; i < characters; ++i) {
        if (pending_.empty()) pending_ = source_.sentence(source_.number(6, 14));
        composer_ += pending_[0];
        pending_.erase(0, 1);
        // A finished sentence is sent as the user's own message and the composer empties. Between
        // calls, the composer shows whatever part of the sentence has been typed so far.
        if (pending_.empty()) {
            addMessage(true, composer_);
            composer_.clear();
        }
    }
}

void ChatWindow::scroll(int lines) {
    // Scrolling the chat means new messages arrive from others.
    for (int i = 0; i < lines; ++i) addMessage(false, source_.sentence(source_.number(6, 22)));
}

void ChatWindow::draw(SceneCanvas& c) const {
    const Theme& t = dark_ ? kDark : kLight;
    c.rect(0, 0, 1920, 1080, t.window);
    // The conversation sticks to the composer once it fills the window.
    std::vector<ChatBubble> bubbles;
    int total = 0;
    for (const auto& m : messages_) {
        // Each message is wrapped at 58 characters, and the heights of all bubbles are summed.
        bubbles.push_back({m.author, m.time, wrapText(m.text, 58), m.mine});
        total += chatBubbleAdvance(bubbles.back());
    }
    const ChatColours colours{t.accent, t.accentText, t.muted, t.border, t.text, t.bubble, t.bubbleText};
    // A short conversation starts at y = 110; a long one is shifted up so that it ends at 975. For
    // example, a total of 500 starts at 110, while a total of 1200 starts at -225.
    int y = std::min(110, 975 - total);
    for (const auto& b : bubbles) y = drawChatBubble(c, colours, b, y);
    menuBar(c, t, {"Chat", "Edit", "View", "Conversation", "Window", "Help"}, "Monday 09:41");
    // The header and the composer band are painted after the bubbles, so they sit on top of any
    // bubble outside the strip between y = 95 and y = 980.
    c.rect(300, 30, 1620, 64, t.window);
    c.text(324, 60, fonts::sansBold, 17, t.text, "# release-planning");
    c.text(324, 82, fonts::sans, 12, t.muted, "Coordinate the spring release and track remaining blockers");
    c.rect(300, 94, 1620, 1, t.border);
    c.rect(300, 980, 1620, 100, t.window);
    c.roundRect(324, 990, 1572, 60, 10, t.panel);
    if (composer_.empty()) c.text(344, 1026, fonts::sans, 15, t.sidebarText, "Message #release-planning");
    else c.text(344, 1026, fonts::sans, 15, t.text, composer_);
    drawChatSidebar(c, t.sidebar, t.selection, t.text, t.sidebarText);
}

ArticleWindow::ArticleWindow(bool dark, uint32_t seed) : dark_(dark), source_(seed) {
    // Forty paragraphs of three sentences each, wrapped at 84 characters, with an empty line after
    // each paragraph.
    for (int p = 0; p < 40; ++p) {
        for (auto& l : wrapText(source_.sentence(source_.number(10, 18)) + " " + source_.sentence(source_.number(10, 18)) +
                                   " " + source_.sentence(source_.number(8, 14)),
                               84))
            lines_.push_back(l);
        lines_.emplace_back();
    }
}

void ArticleWindow::type(int characters) {
    for (int i = 0; i < characters; ++i) {
        // Each search phrase is two words, and typing a new one clears the finished previous one
        // first.
        if (pending_.empty()) {
            search_.clear();
            pending_ = source_.word() + " " + source_.word();
        }
        search_ += pending_[0];
        pending_.erase(0, 1);
    }
}

void ArticleWindow::scroll(int lines) {
    // The offset stays between 0 and ten lines short of the end.
    offset_ = std::clamp(offset_ + lines, 0, static_cast<int>(lines_.size()) - 10);
}

void ArticleWindow::draw(SceneCanvas& c) const {
    const Theme& t = dark_ ? kDark : kLight;
    c.rect(0, 0, 1920, 1080, t.window);
    // The page: a title and byline above the body, all moving with the scroll.
    const int pageTop = 200 - offset_ * 30;
    c.text(300, pageTop, fonts::serif, 15, t.link, "FEATURES / COASTAL HERITAGE");
    c.text(300, pageTop + 52, fonts::serifBold, 36, t.text, "The Quiet Return of Lighthouses");
    c.text(300, pageTop + 88, fonts::serif, 15, t.muted, "By Eleanor Whitfield, photographs by Martin Osei");
    for (size_t i = 0; i < lines_.size(); ++i) {
        int y = pageTop + 140 + static_cast<int>(i) * 30;
        // Lines outside y 120 to 1060 are skipped, so nothing is drawn into the browser bars or
        // below the page.
        if (y < 120 || y > 1060) continue;
        c.text(300, y, fonts::serif, 18, t.text, lines_[i]);
    }
    // The related stories stay in place beside it.
    c.rect(1200, 145, 720, 885, t.window);
    c.text(1240, 340, fonts::sansBold, 15, t.text, "Related stories");
    int y = 376;
    for (const char* s : {"Restoring a Victorian harbour crane", "Mapping shipwrecks with volunteer divers",
                          "Why coastal paths need constant repair", "Winter storms reshape the shoreline"}) {
        c.text(1240, y, fonts::sans, 14, t.link, s);
        y += 30;
    }
    menuBar(c, t, {"Firefox", "File", "Edit", "View", "History", "Bookmarks", "Tools", "Help"}, "Saturday 18:05");
    c.rect(0, 30, 1920, 40, t.panel);
    c.roundRect(8, 36, 320, 34, 6, t.window);
    c.text(24, 58, fonts::sans, 13, t.text, "The Quiet Return of Lighthouses");
    c.text(352, 58, fonts::sans, 13, t.muted, "Weekend Weather Forecast");
    // The toolbar band spans y 70 to 145, and the tab strip above it spans y 30 to 70. Both are
    // drawn after the page, so they sit on top of the title and byline as these scroll up.
    c.rect(0, 70, 1920, 75, t.window);
    c.roundRect(120, 76, 1200, 32, 16, t.panel);
    c.text(140, 97, fonts::sans, 14, t.text, "https://journal.example.org/features/quiet-return-of-lighthouses");
    c.roundRect(1400, 76, 400, 32, 16, t.panel);
    c.text(1420, 97, fonts::sans, 14, search_.empty() ? t.muted : t.text, search_.empty() ? "Search the journal" : search_);
    drawBookmarksBar(c, t.border, t.muted);
    drawPageFooter(c, t.panel, t.muted);
}

}  // namespace kavio::test
