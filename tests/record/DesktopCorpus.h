#pragma once
// A corpus of real desktops for the tests and benchmarks of text on the
// screen: on two monitors with Debian's wallpapers (a dark one and a light
// one), xterm in several fonts, sizes and themes (one with its first line
// right under its title bar on the dark wallpaper, one dark-themed beside
// light windows), a GTK and a Qt text editor, and Chromium and Firefox
// pages. Every window shows words of its own, which the test knows.
#include <string>
#include <vector>

#include "RealApps.h"

namespace kavio::test {

struct CorpusWindow {
    ShownWindow window;
    std::string kind;   // what it is: "terminal", "editor", "browser"
    std::string theme;  // "light", "dark", "coloured"
    bool firstLineUnderTitleBar = false;
};

struct CorpusDisplay {
    CaptureRect frame;  // on the root window
};

// Opens the corpus on `displays` (one or two, left to right): the windows
// that could be opened (an application that is not installed is left out).
std::vector<CorpusWindow> openDesktopCorpus(RealApps& apps, const std::vector<CorpusDisplay>& displays);

// Lower-case words of `text`, punctuation around them dropped.
std::vector<std::string> tokens(const std::string& text);

}  // namespace kavio::test
