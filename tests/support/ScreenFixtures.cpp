/*
 * Draws four made-up desktop screens (menus, a code editor, a chat and a web article) in a light
 * or dark theme on a SceneCanvas. The result is rendered to a PNG along with the text that was
 * drawn, so recognised text can be measured against it. renderScreenFixture picks the theme and
 * background, dispatches to one draw function, renders, and returns the canvas's known text.
 * significantWords and wordRecall score a recognised text: both texts are cut into lowercase words
 * with at least four letters, and each expected word is matched against a recognised word not yet
 * used.
 */
#include "ScreenFixtures.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "SceneCanvas.h"

namespace kavio::test {
namespace {

using Canvas = SceneCanvas;

// The first sixteen fields colour the interface and the last eight colour the editor's syntax
// highlighting. kLight and kDark are initialised by position, so their 24 values must follow this
// field order.
struct Theme {
    const char *desktop, *window, *panel, *sidebar, *sidebarText, *text, *muted, *border, *accent, *accentText,
        *menuBar, *menuText, *selection, *link, *bubble, *bubbleText;
    const char *kw, *str, *comment, *type, *func, *num, *plain, *lineNo;
};

// Both themes use the same accent and accentText values, so the status bar and the user's chat
// bubbles look alike in either theme.
const Theme kLight{"#c9d3df", "#ffffff", "#f3f3f3", "#f3f3f3", "#9b9b9b", "#1f1f1f", "#6e6e6e", "#d0d0d0",
                   "#0b6bcb", "#ffffff", "#ececec", "#222222", "#cfe3ff", "#1a5fb4", "#e9e9eb", "#1f1f1f",
                   "#0000ff", "#a31515", "#008000", "#267f99", "#795e26", "#098658", "#000000", "#237893"};
const Theme kDark{"#2e3440", "#1e1e1e", "#252526", "#252526", "#6f6f6f", "#d4d4d4", "#8b8b8b", "#3c3c3c",
                  "#0b6bcb", "#ffffff", "#2d2d2d", "#cccccc", "#264f78", "#8ab4f8", "#3a3a3c", "#e5e5e5",
                  "#569cd6", "#ce9178", "#6a9955", "#4ec9b0", "#dcdcaa", "#b5cea8", "#d4d4d4", "#858585"};

// Lines of `s` wrapped at `width` characters, `lead` pixels apart; returns
// the baseline after the last.
int paragraph(Canvas& c, int x, int y, const char* font, int size, const char* color, const std::string& s,
              size_t width, int lead) {
    // Each wrapped line is drawn at the same x; text that wraps to no lines draws nothing and
    // returns y unchanged.
    for (const auto& line : wrapText(s, width)) {
        c.text(x, y, font, size, color, line);
        y += lead;
    }
    return y;
}

// Binds the shared menu bar to the theme's menu colours.
void menuBar(Canvas& c, const Theme& t, const std::vector<std::string>& items, const std::string& right) {
    drawMenuBar(c, t.menuBar, t.menuText, items, right);
}

// --- menus -------------------------------------------------------------------

void drawMenus(Canvas& c, const Theme& t) {
    // The only screen drawn on the desktop colour: a document window with an open Edit menu over
    // it, a context menu, a preferences dialog and a toast.
    menuBar(c, t, {"Files", "Edit", "View", "Insert", "Format", "Tools", "Window", "Help"}, "Thursday 14:32");
    // Document window behind the menus.
    c.rect(160, 70, 1240, 880, t.border);
    c.rect(161, 71, 1238, 878, t.window);
    c.rect(161, 71, 1238, 34, t.panel);
    c.text(560, 94, fonts::sansBold, 14, t.text, "Quarterly Planning Notes - Writer");
    paragraph(c, 420, 200, fonts::serif, 17, t.text,
                "The planning committee reviewed the budget proposal and agreed to postpone the warehouse "
                "renovation until the autumn. Several members asked for clearer estimates before the next meeting.",
                80, 26);

    // Open "Edit" menu.
    const int mx = 60, my = 30, mw = 300;
    const std::vector<std::pair<std::string, std::string>> items = {
        {"Undo Typing", "Ctrl+Z"},        {"Redo Formatting", "Ctrl+Y"}, {"", ""},
        {"Cut", "Ctrl+X"},                {"Copy", "Ctrl+C"},            {"Paste", "Ctrl+V"},
        {"Paste Special", "Ctrl+Shift+V"}, {"Select All", "Ctrl+A"},     {"", ""},
        {"Find and Replace", "Ctrl+H"},   {"Track Changes", ""},         {"Compare Documents", ""},
        {"Spelling and Grammar", "F7"},   {"", ""},                      {"Preferences", ""}};
    // The window fill starts at the same top as the border box, one pixel in at each side and one
    // shorter, leaving a one-pixel outline at the sides and bottom. With 15 entries the box is 30
    // + 28 × 15 = 450 pixels tall.
    c.rect(mx, my, mw, 30 + 28 * static_cast<int>(items.size()), t.border);
    c.rect(mx + 1, my, mw - 2, 29 + 28 * static_cast<int>(items.size()), t.window);
    int y = my + 12;
    for (size_t i = 0; i < items.size(); ++i) {
        // An entry with an empty label is a separator: a one-pixel rule across the row, still
        // taking 28 pixels.
        if (items[i].first.empty()) {
            c.rect(mx + 10, y + 12, mw - 20, 1, t.border);
            y += 28;
            continue;
        }
        // Index 9, "Find and Replace", is drawn as the highlighted entry.
        if (i == 9) c.rect(mx + 4, y, mw - 8, 28, t.selection);
        c.text(mx + 28, y + 19, fonts::uiSans, 14, t.text, items[i].first);
        // Shortcuts are right-aligned 20 pixels in from the menu's edge, estimating 8 pixels per
        // character.
        if (!items[i].second.empty())
            c.text(mx + mw - 20 - static_cast<int>(items[i].second.size()) * 8, y + 19, fonts::uiSans, 13, t.muted,
                   items[i].second);
        y += 28;
    }

    // Context menu over the document.
    const std::vector<std::string> ctx = {"Open in New Window", "Rename Document", "Duplicate",
                                          "Move to Trash",      "Compress Folder", "Share with Colleagues",
                                          "Properties"};
    // Seven entries of 30 pixels plus 20 of padding make the box 230 tall.
    c.rect(900, 420, 260, 20 + 30 * static_cast<int>(ctx.size()), t.border);
    c.rect(901, 421, 258, 18 + 30 * static_cast<int>(ctx.size()), t.panel);
    y = 430;
    for (const auto& s : ctx) {
        c.text(920, y + 20, fonts::sans, 13, t.text, s);
        y += 30;
    }

    // Preferences dialog on the right.
    const int dx = 1440, dy = 120;
    c.rect(dx, dy, 440, 560, t.border);
    c.rect(dx + 1, dy + 1, 438, 558, t.window);
    c.rect(dx + 1, dy + 1, 438, 34, t.panel);
    c.text(dx + 150, dy + 24, fonts::sansBold, 14, t.text, "Preferences");
    const std::vector<std::string> tabs = {"General", "Appearance", "Privacy", "Notifications", "Advanced"};
    c.rect(dx + 1, dy + 35, 130, 524, t.sidebar);
    y = dy + 70;
    for (const auto& s : tabs) {
        c.text(dx + 16, y, fonts::uiSans, 14, t.text, s);
        y += 34;
    }
    const std::vector<std::string> options = {"Show hidden files", "Restore previous session",
                                              "Check spelling while typing", "Automatic updates",
                                              "Send anonymous statistics", "Remember window positions"};
    // Options start on the same baseline as the tabs; after six of them y is dy + 70 + 204 = 394,
    // so the note below goes at 404.
    y = dy + 70;
    for (const auto& s : options) {
        // A 14-pixel checkbox square whose last row is the text's baseline.
        c.rect(dx + 150, y - 13, 14, 14, t.border);
        c.text(dx + 174, y, fonts::uiSans, 14, t.text, s);
        y += 34;
    }
    c.text(dx + 150, y + 10, fonts::uiSans, 12, t.sidebarText, "Experimental features require restart");
    c.roundRect(dx + 230, dy + 500, 90, 32, 5, t.panel);
    c.text(dx + 250, dy + 521, fonts::uiSans, 14, t.text, "Cancel");
    c.roundRect(dx + 330, dy + 500, 90, 32, 5, t.accent);
    c.text(dx + 356, dy + 521, fonts::uiSans, 14, t.accentText, "Apply");

    // Notification toast.
    c.roundRect(1500, 760, 380, 90, 8, t.panel);
    c.text(1520, 790, fonts::sansBold, 13, t.text, "Backup completed");
    c.text(1520, 815, fonts::sans, 12, t.muted, "Your documents were copied to the archive drive.");
}

// --- editor ------------------------------------------------------------------

struct Token {
    std::string text;
    const char* color;
};

// Splits one line of C++ into coloured tokens that together cover each character exactly once,
// which keeps codeLine's columns in step. A // starts a comment to the end of the line. A quote
// starts a string up to the next quote, or to the end if there is none. A digit run is a number,
// and any other character is a one-character plain token.
std::vector<Token> highlight(const std::string& line, const Theme& t) {
    // Built once; matching is exact and case-sensitive, so "Return" stays plain.
    static const std::vector<std::string> keywords = {"bool", "const", "return", "true", "false", "if", "for",
                                                      "auto", "void", "namespace", "static", "while", "int"};
    static const std::vector<std::string> types = {"std", "string", "optional", "vector", "lock_guard",
                                                   "ExclusionManager", "Exclusion", "size_t"};
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size()) {
        char ch = line[i];
        if (line.compare(i, 2, "//") == 0) {
            out.push_back({line.substr(i), t.comment});
            break;
        }
        if (ch == '"') {
            size_t j = line.find('"', i + 1);
            j = j == std::string::npos ? line.size() : j + 1;
            out.push_back({line.substr(i, j - i), t.str});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
            size_t j = i;
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
            std::string w = line.substr(i, j - i);
            const char* color = t.plain;
            if (std::find(keywords.begin(), keywords.end(), w) != keywords.end()) color = t.kw;
            else if (std::find(types.begin(), types.end(), w) != types.end()) color = t.type;
            else if (j < line.size() && line[j] == '(') color = t.func;
            out.push_back({w, color});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(ch))) {
            size_t j = i;
            while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
            out.push_back({line.substr(i, j - i), t.num});
            i = j;
        } else {
            out.push_back({std::string(1, ch), t.plain});
            ++i;
        }
    }
    return out;
}

// A monospaced line drawn once per colour, other colours' characters blanked.
void codeLine(Canvas& c, int x, int y, const std::string& line, const Theme& t) {
    auto tokens = highlight(line, t);
    // One string per colour, keyed by the colour pointer. Each layer is padded with spaces up to
    // the column where its next token starts. For "x = 1;" the plain layer becomes "x =  ;" and
    // the number layer "    1".
    std::map<const char*, std::string> layers;
    size_t col = 0;
    for (const auto& tok : tokens) {
        auto& layer = layers[tok.color];
        // col counts every character drawn so far, so a layer is never longer than col and only
        // ever needs padding.
        if (layer.size() < col) layer.append(col - layer.size(), ' ');
        layer += tok.text;
        col += tok.text.size();
    }
    // convert drops leading blanks, so each layer starts at its first character.
    const double advance = 8;  // DejaVu Sans Mono at 13 px, hinted
    // Every column belongs to exactly one token, so layers never overlap and the map's order of
    // drawing does not matter.
    for (const auto& [color, s] : layers) {
        size_t first = s.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        // The number layer "    1" is trimmed to "1" and drawn at x + 4 × 8 = x + 32. Pieces are
        // drawn with known false because they are not whole words; drawEditor records each full
        // line instead.
        c.text(x + first * advance, y, fonts::mono, 13, color, s.substr(first), false);
    }
}

// A code editor: menu bar, file tree in the low-contrast sidebar colour, tabs, a highlighted
// listing, a terminal panel and a status bar.
void drawEditor(Canvas& c, const Theme& t) {
    menuBar(c, t, {"File", "Edit", "Selection", "View", "Terminal", "Window", "Help"},
            "ExclusionManager.cpp - kavio");
    // Explorer in low-contrast grey.
    drawFileTree(c, t.panel, t.sidebar, t.sidebarText, {
        {0, "KAVIO"},           {1, "kaviokit"},         {2, "include"},          {2, "services"},
        {3, "ExclusionManager.cpp"}, {3, "StorageCleanupService.cpp"}, {2, "stores"}, {3, "ExclusionStore.cpp"},
        {3, "FrameStore.cpp"},  {2, "ocr"},              {3, "OCREngine.cpp"},    {1, "tests"},
        {2, "services"},        {3, "ExclusionManagerTests.cpp"}, {1, "scripts"}, {2, "install-deps"},
        {1, "CMakeLists.txt"},  {1, "README.md"}});
    // Tabs.
    c.rect(320, 30, 1600, 34, t.panel);
    c.rect(320, 30, 220, 34, t.window);
    c.text(336, 52, fonts::sans, 13, t.text, "ExclusionManager.cpp");
    c.text(566, 52, fonts::sans, 13, t.muted, "ExclusionStore.h");
    c.text(746, 52, fonts::sans, 13, t.muted, "Schema.h");

    const std::vector<std::string> code = {
        "// Answers whether a window must not be stored, counting each rule that fired.",
        "bool ExclusionManager::shouldExclude(const std::optional<std::string>& bundleIdentifier,",
        "                                     const std::optional<std::string>& windowTitle,",
        "                                     const std::optional<std::string>& url) {",
        "    std::lock_guard lock(cacheMutex_);",
        "    if (bundleIdentifier && excludedApps_.contains(*bundleIdentifier)) {",
        "        ++appExclusionCount_;",
        "        return true;",
        "    }",
        "    if (privateWindowChecker_ && privateWindowChecker_(bundleIdentifier, windowTitle)) {",
        "        ++privateWindowCount_;",
        "        return true;",
        "    }",
        "    if (url && matchesExcludedDomain(*url)) {",
        "        ++domainExclusionCount_;",
        "        return true;",
        "    }",
        "    return false;",
        "}",
        "",
        "// Subdomains of an excluded domain are excluded as well.",
        "static bool hostMatches(const std::string& host, const std::string& domain) {",
        "    if (host == domain) return true;",
        "    const size_t length = host.size() - domain.size();",
        "    return host.size() > domain.size() && host[length - 1] == '.' && host.ends_with(domain);",
        "}",
        "",
        "void ExclusionManager::loadExclusions() {",
        "    auto applications = store_.fetchAppExclusions();",
        "    auto domains = store_.fetchDomainExclusions();",
        "    printLine(\"[ExclusionManager] Loaded exclusions from the database\");",
        "}",
    };
    // Code baselines start at 92 and step 19, so the 32nd and last line sits at 681, above the
    // terminal rule at 720.
    int y = 92;
    int n = 1;
    for (const auto& line : code) {
        std::string num = std::to_string(n++);
        // Line numbers are right-aligned to x 350 at 8 pixels per digit and kept out of knownText,
        // since they are not part of the listing.
        c.text(350 - static_cast<int>(num.size()) * 8, y, fonts::mono, 13, t.lineNo, num, false);
        codeLine(c, 372, y, line, t);
        // Records the line as written, once, after codeLine drew it in coloured pieces.
        c.known(line);
        y += 19;
    }

    // Terminal panel.
    c.rect(320, 720, 1600, 1, t.border);
    c.text(340, 746, fonts::sans, 11, t.muted, "PROBLEMS");
    c.text(430, 746, fonts::sans, 11, t.text, "TERMINAL");
    c.text(520, 746, fonts::sans, 11, t.muted, "OUTPUT");
    // Terminal lines are single-colour text, drawn directly rather than through codeLine.
    c.text(340, 780, fonts::mono, 13, t.plain, "$ ninja -C build kaviokit");
    c.text(340, 800, fonts::mono, 13, t.plain, "[42/118] Building CXX object kaviokit/src/services/ExclusionManager.cpp.o");
    c.text(340, 820, fonts::mono, 13, t.plain, "[43/118] Linking shared library libkaviokit.so");
    c.text(340, 840, fonts::mono, 13, t.comment, "Build finished without warnings");

    // Status bar: white text on blue.
    c.rect(0, 1058, 1920, 22, t.accent);
    c.text(12, 1074, fonts::sans, 12, t.accentText, "main");
    c.text(80, 1074, fonts::sans, 12, t.accentText, "Synchronized");
    c.text(1480, 1074, fonts::sans, 12, t.accentText, "Line 42, Column 17");
    c.text(1640, 1074, fonts::sans, 12, t.accentText, "Spaces: 4");
    c.text(1730, 1074, fonts::sans, 12, t.accentText, "UTF-8");
    c.text(1800, 1074, fonts::sans, 12, t.accentText, "Linux");
}

// --- chat ----------------------------------------------------------------------

void drawChat(Canvas& c, const Theme& t) {
    // A chat screen: sidebar, channel header, seven messages and a composer.
    menuBar(c, t, {"Chat", "Edit", "View", "Conversation", "Window", "Help"}, "Monday 09:41");
    // The sidebar's panel, selection band, strong text and ordinary text take the theme's sidebar,
    // selection, text and sidebarText colours.
    drawChatSidebar(c, t.sidebar, t.selection, t.text, t.sidebarText);
    // Header.
    c.rect(300, 30, 1620, 64, t.window);
    c.text(324, 60, fonts::sansBold, 17, t.text, "# release-planning");
    c.text(324, 82, fonts::sans, 12, t.muted, "Coordinate the spring release and track remaining blockers");
    c.rect(300, 94, 1620, 1, t.border);

    struct Message {
        std::string author, time, text;
        bool mine;
    };
    // Message holds unwrapped text; the user's own messages have an empty author because
    // drawChatBubble does not draw a name for them.
    const std::vector<Message> messages = {
        {"Amelia Hart", "09:12",
         "Morning everyone. The installer build from last night failed on the signing step again.", false},
        {"Jonas Berg", "09:15",
         "I rotated the certificate yesterday afternoon. Could you retry with the updated keychain?", false},
        {"", "09:17", "Retrying now. I will also check whether the notarization service is responding.", true},
        {"Priya Raman", "09:23",
         "Reminder that translations for Portuguese and Japanese are still missing in the settings screen.",
         false},
        {"", "09:26", "Thanks Priya. I created a ticket and assigned it to the localization team.", true},
        {"Amelia Hart", "09:31", "Signing works now. Uploading the release candidate for testing.", false},
        {"", "09:40", "Great news. Let us schedule the final review for Wednesday morning.", true},
    };
    int y = 140;
    // Positional to ChatColours: the avatar square takes the border colour and the author name
    // takes the main text colour.
    const ChatColours colours{t.accent, t.accentText, t.muted, t.border, t.text, t.bubble, t.bubbleText};
    // Each message is wrapped at 58 characters and starts where the previous one's advance left y,
    // beginning at 140.
    for (const auto& m : messages) y = drawChatBubble(c, colours, {m.author, m.time, wrapText(m.text, 58), m.mine}, y);
    // Composer.
    c.roundRect(324, 990, 1572, 60, 10, t.panel);
    c.text(344, 1026, fonts::sans, 15, t.sidebarText, "Message #release-planning");
}

// --- article ---------------------------------------------------------------------

void drawArticle(Canvas& c, const Theme& t) {
    // A browser showing an article: tabs, address and bookmarks bars, a headline with wrapped
    // paragraphs, a related-stories column and a footer.
    menuBar(c, t, {"Firefox", "File", "Edit", "View", "History", "Bookmarks", "Tools", "Help"}, "Saturday 18:05");
    // Tabs and address bar.
    c.rect(0, 30, 1920, 40, t.panel);
    c.roundRect(8, 36, 320, 34, 6, t.window);
    c.text(24, 58, fonts::sans, 13, t.text, "The Quiet Return of Lighthouses");
    c.text(352, 58, fonts::sans, 13, t.muted, "Weekend Weather Forecast");
    c.rect(0, 70, 1920, 44, t.window);
    c.roundRect(120, 76, 1200, 32, 16, t.panel);
    c.text(140, 97, fonts::sans, 14, t.text, "https://journal.example.org/features/quiet-return-of-lighthouses");
    drawBookmarksBar(c, t.border, t.muted);

    c.text(300, 200, fonts::serif, 15, t.link, "FEATURES / COASTAL HERITAGE");
    c.text(300, 252, fonts::serifBold, 36, t.text, "The Quiet Return of Lighthouses");
    c.text(300, 288, fonts::serif, 15, t.muted, "By Eleanor Whitfield, photographs by Martin Osei");
    const std::vector<std::string> paragraphs = {
        "For most of the last century the lighthouse was a symbol of obsolescence. Satellite navigation made "
        "the beams unnecessary, and one keeper after another locked the door and walked away from the cliffs.",
        "Yet along the northern coast a surprising number of towers are being restored. Volunteers repaint the "
        "lanterns, historians collect the logbooks, and small museums now welcome visitors every summer weekend.",
        "The restoration trust estimates that forty towers have reopened since the beginning of the decade. "
        "Most depend on donations, although several receive modest support from regional tourism boards.",
        "Engineers say the original lenses are remarkably durable. Once cleaned and realigned, a century old "
        "optic can throw its light almost as far as the day it was installed, which delights the visiting children.",
    };
    int y = 340;
    // Paragraphs wrap at 84 characters with 30-pixel lines; the 16 added to the returned baseline
    // separates one paragraph from the next.
    for (const auto& p : paragraphs) y = paragraph(c, 300, y, fonts::serif, 18, t.text, p, 84, 30) + 16;

    // Right column.
    c.text(1240, 340, fonts::sansBold, 15, t.text, "Related stories");
    // Related stories start 36 pixels below their heading, 30 apart.
    y = 376;
    for (const char* s : {"Restoring a Victorian harbour crane", "Mapping shipwrecks with volunteer divers",
                          "Why coastal paths need constant repair", "Winter storms reshape the shoreline"}) {
        c.text(1240, y, fonts::sans, 14, t.link, s);
        y += 30;
    }
    drawPageFooter(c, t.panel, t.muted);
}

}  // namespace

std::vector<ScreenKind> allScreenKinds() {
    // Each kind that renderScreenFixture and screenKindName handle, one each.
    return {ScreenKind::menus, ScreenKind::editor, ScreenKind::chat, ScreenKind::article};
}

const char* screenKindName(ScreenKind kind) {
    switch (kind) {
        case ScreenKind::menus: return "menus";
        case ScreenKind::editor: return "editor";
        case ScreenKind::chat: return "chat";
        case ScreenKind::article: return "article";
    }
    // Reached only for a value outside the four named kinds.
    return "";
}

ScreenFixture renderScreenFixture(ScreenKind kind, bool dark, const std::filesystem::path& png) {
    const Theme& t = dark ? kDark : kLight;
    // Menus float over the desktop colour; the other screens fill the canvas with the window
    // colour.
    Canvas c(kind == ScreenKind::menus ? t.desktop : t.window);
    switch (kind) {
        case ScreenKind::menus: drawMenus(c, t); break;
        case ScreenKind::editor: drawEditor(c, t); break;
        case ScreenKind::chat: drawChat(c, t); break;
        case ScreenKind::article: drawArticle(c, t); break;
    }
    // render throws when convert cannot run or fails, so no fixture is returned without its PNG.
    c.render(png);
    // The name joins kind and theme, e.g. "chat-dark"; the text is everything recorded as known
    // while drawing.
    return {std::string(screenKindName(kind)) + (dark ? "-dark" : "-light"), kind, dark, c.knownText()};
}

std::vector<std::string> significantWords(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    int letters = 0;
    auto flush = [&] {
        if (letters >= 4) out.push_back(cur);
        cur.clear();
        letters = 0;
    };
    // Reading each char as unsigned char keeps the <cctype> calls defined for bytes above 127; any
    // byte isalnum rejects ends the current word.
    for (unsigned char ch : text) {
        if (std::isalnum(ch)) {
            cur += static_cast<char>(std::tolower(ch));
            if (std::isalpha(ch)) ++letters;
        } else {
            flush();
        }
    }
    // Flushes the last word, which no separator follows.
    flush();
    return out;
}

// Recall counts repeats: each recognised word can satisfy only one expected occurrence. Expected
// "release notes release" against recognised "release notes" gives expected 3, found 2 and missing
// ["release"].
WordRecall wordRecall(const std::string& expected, const std::string& recognised) {
    std::map<std::string, int> available;
    for (auto& w : significantWords(recognised)) ++available[w];
    WordRecall r;
    for (auto& w : significantWords(expected)) {
        ++r.expected;
        auto it = available.find(w);
        // A word used up earlier stays in the map with count zero, hence the check on the count as
        // well as on presence.
        if (it != available.end() && it->second > 0) {
            --it->second;
            ++r.found;
        } else {
            r.missing.push_back(w);
        }
    }
    return r;
}

}  // namespace kavio::test
