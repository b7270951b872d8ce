#include "kavio/apps/BrowserURLExtractor.h"

#include "kavio/apps/WebAddress.h"
#include "drivers/atspi/BrowserAccessibility.h"

namespace kavio {

using B = BrowserURLExtractor::Browser;

const std::vector<B>& BrowserURLExtractor::allBrowsers() {
    static const std::vector<B> all = {B::safari, B::chrome,   B::firefox, B::arc,     B::brave,
                                       B::edge,   B::chromium, B::opera,   B::vivaldi, B::dia};
    return all;
}

std::string_view BrowserURLExtractor::applicationId(Browser b) {
    switch (b) {
        case B::safari: return "com.apple.Safari";
        case B::chrome: return "com.google.Chrome";
        case B::firefox: return "org.mozilla.firefox";
        case B::arc: return "company.thebrowser.Browser";
        case B::brave: return "com.brave.Browser";
        case B::edge: return "com.microsoft.edgemac";
        case B::chromium: return "org.chromium.Chromium";
        case B::opera: return "com.operasoftware.Opera";
        case B::vivaldi: return "com.vivaldi.Vivaldi";
        case B::dia: return "company.thebrowser.dia";
    }
    return {};
}

std::string_view BrowserURLExtractor::scriptName(Browser b) {
    switch (b) {
        case B::safari: return "Safari";
        case B::chrome: return "Google Chrome";
        case B::firefox: return "Firefox";
        case B::arc: return "Arc";
        case B::brave: return "Brave Browser";
        case B::edge: return "Microsoft Edge";
        case B::chromium: return "Chromium";
        case B::opera: return "Opera";
        case B::vivaldi: return "Vivaldi";
        case B::dia: return "Dia";
    }
    return {};
}

std::vector<std::string_view> BrowserURLExtractor::privateWindowMarkers(Browser b) {
    switch (b) {
        case B::safari: case B::brave: case B::opera: case B::vivaldi: return {"Private"};
        case B::chrome: case B::arc: case B::chromium: case B::dia: return {"Incognito"};
        case B::firefox: return {"Private Browsing", "Private Window"};
        case B::edge: return {"InPrivate"};
    }
    return {};
}

std::optional<B> BrowserURLExtractor::browser(std::string_view id) {
    for (B b : allBrowsers())
        if (applicationId(b) == id) return b;
    return std::nullopt;
}

bool BrowserURLExtractor::isChromiumFamily(Browser b) {
    switch (b) {
        case B::chrome: case B::arc: case B::brave: case B::edge: case B::chromium: case B::opera:
        case B::vivaldi: case B::dia:
            return true;
        case B::safari: case B::firefox:
            return false;
    }
    return false;
}

namespace {

// One reader for the process: it keeps the bus connection and what it
// learned about each browser between cycles.
platform::BrowserAccessibility& accessibility() {
    static platform::BrowserAccessibility reader;
    return reader;
}

}  // namespace

void BrowserURLExtractor::forgetEarlierReads(bool dropConnection) { accessibility().forget(dropConnection); }

std::optional<BrowserPage> BrowserURLExtractor::readPage(const std::string& applicationId, int32_t pid,
                                                         const std::string& windowTitle) {
    auto b = browser(applicationId);
    if (!b) return std::nullopt;
    BrowserPage page;
    if (*b == B::safari) {
        page.problem = "Safari does not run on Linux";
        return page;
    }
    if (pid <= 0) {
        page.problem = "the window names no process";
        return page;
    }
    using Engine = platform::BrowserAccessibility::Engine;
    auto window = accessibility().read(pid, windowTitle, *b == B::firefox ? Engine::gecko : Engine::chromium);
    if (window.address) page.url = WebAddress::sanitized(*window.address);
    page.isPrivate = window.isPrivate;
    page.problem = window.problem;
    if (window.address && !page.url) page.problem = "the page's address is not a web address";
    return page;
}

std::optional<std::string> BrowserURLExtractor::extractURL(const std::string& applicationId, int32_t pid) {
    auto page = readPage(applicationId, pid, {});
    return page ? page->url : std::nullopt;
}

bool BrowserURLExtractor::isPrivateWindow(const std::optional<std::string>& applicationId,
                                          const std::optional<std::string>& windowTitle) {
    if (!applicationId || !windowTitle) return false;
    auto b = browser(*applicationId);
    if (!b) return false;
    for (auto marker : privateWindowMarkers(*b))
        if (windowTitle->find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace kavio
