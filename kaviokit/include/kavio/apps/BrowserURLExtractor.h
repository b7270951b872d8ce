#pragma once
// Known browsers, the address they show, and the private-window test the
// exclusion rules use.
//
// Stateless; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio {

class BrowserURLExtractor {
public:
    enum class Browser { safari, chrome, firefox, arc, brave, edge, chromium, opera, vivaldi, dia };

    static const std::vector<Browser>& allBrowsers();
    static std::string_view bundleIdentifier(Browser b);
    static std::string_view scriptName(Browser b);
    // The words in a title that mark a private window (Firefox has two).
    static std::vector<std::string_view> privateWindowMarkers(Browser b);
    // Exact match of the bundle identifier.
    static std::optional<Browser> browser(std::string_view bundleIdentifier);

    // The current tab's address. X11 browsers offer no automation interface
    // to ask, so this is absent on Linux for every browser.
    static std::optional<std::string> extractURL(const std::string& bundleIdentifier, int32_t pid);

    // True when the browser's marker is in the title (case-sensitive).
    static bool isPrivateWindow(const std::optional<std::string>& bundleIdentifier,
                                const std::optional<std::string>& windowTitle);
};

}  // namespace kavio
