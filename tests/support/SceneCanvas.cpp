/*
 * Builds one ImageMagick convert command for a 1920x1080 picture. Each drawing call appends its
 * -fill/-draw or -annotate arguments to args_ in order, so later shapes paint over earlier ones.
 * render then runs the whole command once, with the output path last. Alongside the drawing, the
 * canvas records the text meant to appear, for comparison with what is read back from the PNG. The
 * free functions lay out screen parts with fixed pixel geometry and estimate text widths from
 * character counts.
 */
#include "SceneCanvas.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kavio::test {

// Greedy wrapping on whitespace: a word joins the current line unless line, space and word
// together would exceed width. A word longer than width still gets a line of its own, and text of
// only whitespace gives no lines. With width 10, "alpha beta gamma" gives "alpha beta" (10
// characters) and "gamma".
std::vector<std::string> wrapText(const std::string& text, size_t width) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word, line;
    while (in >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The xc: pseudo-image fills the whole canvas with the background; every later argument draws on
// top of it.
SceneCanvas::SceneCanvas(const std::string& background) : args_{"convert", "-size", "1920x1080", "xc:" + background} {}

// The rectangle primitive takes inclusive corner coordinates, hence the -1: rect(0, 0, 1920, 30)
// becomes "rectangle 0,0 1919,29", exactly 30 rows.
void SceneCanvas::rect(int x, int y, int w, int h, const char* fill) {
    add({"-fill", fill, "-draw",
         "rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + w - 1) + "," +
             std::to_string(y + h - 1)});
}

// Same inclusive corners as rect, with r used for both corner radii.
void SceneCanvas::roundRect(int x, int y, int w, int h, int r, const char* fill) {
    add({"-fill", fill, "-draw",
         "roundrectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + w - 1) + "," +
             std::to_string(y + h - 1) + " " + std::to_string(r) + "," + std::to_string(r)});
}

void SceneCanvas::text(double x, int y, const char* font, int size, const char* color, const std::string& s,
                       bool known) {
    std::string escaped;
    // '%' and '\' are doubled so convert draws them literally rather than reading them as escapes
    // in annotate text; known() still records the unescaped s.
    for (char c : s) {
        if (c == '%' || c == '\\') escaped += c;
        escaped += c;
    }
    char at[64];
    // The offset is a geometry with two decimals, so the fractional x that monospaced layout
    // produces survives: x 388.0 and y 92 give "+388.00+92".
    std::snprintf(at, sizeof at, "+%.2f+%d", x, y);
    add({"-font", font, "-pointsize", std::to_string(size), "-fill", color, "-annotate", at, escaped});
    if (known) this->known(s);
}

void SceneCanvas::known(const std::string& s) {
    if (!text_.empty()) text_ += ' ';
    text_ += s;
}

void SceneCanvas::render(const std::filesystem::path& png) const {
    // Copies the arguments so render stays const and can run again; the output path must come last
    // on the convert command line.
    std::vector<std::string> args = args_;
    args.push_back(png.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // convert's stdout and stderr go to /dev/null; success is judged only by exit status and
    // whether the file exists.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "convert", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot run ImageMagick's convert");
    int status = 0;
    // Retries waitpid while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(png))
        throw std::runtime_error("convert failed drawing " + png.string());
}

void drawMenuBar(SceneCanvas& c, const char* bar, const char* ink, const std::vector<std::string>& items,
                 const std::string& right) {
    c.rect(0, 0, 1920, 30, bar);
    int x = 14;
    for (const auto& item : items) {
        c.text(x, 20, fonts::uiSans, 14, ink, item);
        // Widths are estimated at 8 pixels per character plus a 26-pixel gap: "File" at x 14 puts
        // the next item at 14 + 32 + 26 = 72.
        x += static_cast<int>(item.size()) * 8 + 26;
    }
    // Right-aligned with a 16-pixel margin, using the same 8-pixels-per-character estimate.
    c.text(1920 - 16 - static_cast<int>(right.size()) * 8, 20, fonts::uiSans, 14, ink, right);
}

void drawFileTree(SceneCanvas& c, const char* bar, const char* sidebar, const char* ink,
                  const std::vector<std::pair<int, std::string>>& files) {
    // A 48-pixel activity bar, then a 272-pixel sidebar, both running from under the 30-pixel menu
    // bar down to row 1057.
    c.rect(0, 30, 48, 1028, bar);
    c.rect(48, 30, 272, 1028, sidebar);
    c.text(64, 56, fonts::sans, 11, ink, "EXPLORER");
    int y = 84;
    for (const auto& [depth, name] : files) {
        // Each depth level indents 14 pixels; rows are 22 pixels apart from baseline 84.
        c.text(64 + depth * 14, y, fonts::sans, 13, ink, name);
        y += 22;
    }
}

void drawBookmarksBar(SceneCanvas& c, const char* rule, const char* ink) {
    c.rect(0, 114, 1920, 1, rule);
    c.text(20, 134, fonts::sans, 12, ink, "Getting Started");
    c.text(140, 134, fonts::sans, 12, ink, "Recipes");
    c.text(220, 134, fonts::sans, 12, ink, "Train Timetable");
    c.rect(0, 144, 1920, 1, rule);
}

void drawPageFooter(SceneCanvas& c, const char* panel, const char* ink) {
    c.rect(0, 1030, 1920, 50, panel);
    c.text(300, 1060, fonts::sans, 12, ink, "Privacy Policy");
    c.text(420, 1060, fonts::sans, 12, ink, "Terms of Service");
    c.text(560, 1060, fonts::sans, 12, ink, "Contact the Editors");
}

void drawChatSidebar(SceneCanvas& c, const char* panel, const char* selection, const char* strong, const char* ink) {
    c.rect(0, 30, 300, 1050, panel);
    c.text(20, 66, fonts::sansBold, 16, strong, "Northwind Studio");
    c.text(20, 108, fonts::sans, 12, ink, "CHANNELS");
    const std::vector<std::string> channels = {"# general", "# design-reviews", "# release-planning",
                                               "# customer-feedback", "# random"};
    int y = 136;
    for (size_t i = 0; i < channels.size(); ++i) {
        // The third channel gets the selection band, from 19 pixels above its baseline to 8 below,
        // and the strong colour.
        if (i == 2) c.rect(8, y - 19, 284, 28, selection);
        c.text(24, y, fonts::sans, 14, i == 2 ? strong : ink, channels[i]);
        y += 28;
    }
    // After five channels y is 276, so the heading sits at 296 and the first person at 324.
    c.text(20, y + 20, fonts::sans, 12, ink, "DIRECT MESSAGES");
    y += 48;
    for (const char* s : {"Amelia Hart", "Jonas Berg", "Priya Raman", "Tomasz Nowak"}) {
        c.text(24, y, fonts::sans, 14, ink, s);
        y += 28;
    }
}

namespace {
// 22 pixels per wrapped line plus 20 of padding: two lines give 64.
int bubbleHeight(const ChatBubble& m) { return 22 * static_cast<int>(m.lines.size()) + 20; }
}  // namespace

// The extra space covers the user's time line under their bubble (34) or the name row that pushes
// others' bubbles 22 lower (46). A two-line message from someone else advances 64 + 46 = 110.
int chatBubbleAdvance(const ChatBubble& m) { return bubbleHeight(m) + (m.mine ? 34 : 46); }

int drawChatBubble(SceneCanvas& c, const ChatColours& colours, const ChatBubble& m, int y) {
    const int h = bubbleHeight(m);
    if (m.mine) {
        // Right-aligned with a 40-pixel margin, so x is 1340; the first baseline is 25 below the
        // top.
        int x = 1920 - 40 - 540;
        c.roundRect(x, y, 540, h, 14, colours.accent);
        int ly = y + 25;
        for (const auto& l : m.lines) {
            c.text(x + 16, ly, fonts::sans, 15, colours.accentText, l);
            ly += 22;
        }
        c.text(1920 - 90, y + h + 16, fonts::sans, 11, colours.muted, m.time);
    } else {
        c.roundRect(324, y, 36, 36, 6, colours.avatar);
        c.text(372, y + 14, fonts::sansBold, 14, colours.author, m.author);
        // The time follows the bold name, estimated at 9 pixels per character plus 12.
        c.text(372 + static_cast<int>(m.author.size()) * 9 + 12, y + 14, fonts::sans, 11, colours.muted, m.time);
        c.roundRect(372, y + 22, 560, h, 14, colours.bubble);
        int ly = y + 22 + 25;
        for (const auto& l : m.lines) {
            c.text(388, ly, fonts::sans, 15, colours.bubbleText, l);
            ly += 22;
        }
    }
    return y + chatBubbleAdvance(m);
}

}  // namespace kavio::test
