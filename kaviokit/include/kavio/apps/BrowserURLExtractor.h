#pragma once
// Known browsers, the address they show, and the private-window test the
// exclusion rules use. Addresses and the private state that titles do not
// show come from the desktop's accessibility bus (AT-SPI): see
// drivers/atspi/BrowserAccessibility.h for how, and what it costs.
//
// Callable from any thread; reads of the accessibility bus run one at a
// time over one shared connection and stay within a small time budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/apps/BrowserPage.h"

namespace kavio {

class BrowserURLExtractor {
public:
    enum class Browser { safari, chrome, firefox, arc, brave, edge, chromium, opera, vivaldi, dia };

    static const std::vector<Browser>& allBrowsers();
    static std::string_view applicationId(Browser b);
    static std::string_view scriptName(Browser b);
    // The words in a title that mark a private window (Firefox has two).
    static std::vector<std::string_view> privateWindowMarkers(Browser b);
    // Exact match of the application id.
    static std::optional<Browser> browser(std::string_view applicationId);

    // Chromium and its derivatives: an incognito window's title looks like
    // any other, so only accessibility tells.
    static bool isChromiumFamily(Browser b);

    // The address of the tab shown in the frontmost window of process `pid`
    // (scheme, host, port and path only); absent for other applications
    // and when it cannot be read.
    static std::optional<std::string> extractURL(const std::string& applicationId, int32_t pid);
    // The address and the private state of the window of `pid` titled
    // `windowTitle`; absent for applications that are not known browsers.
    static std::optional<BrowserPage> readPage(const std::string& applicationId, int32_t pid,
                                               const std::string& windowTitle);

    // Makes the next readPage a first read: forgets the applications,
    // windows and private indicators earlier reads found, and with
    // `dropConnection` the connection to the accessibility bus (as in a new
    // process). For benchmarks; capture never needs it.
    static void forgetEarlierReads(bool dropConnection);

    // True when the browser's marker is in the title (case-sensitive).
    static bool isPrivateWindow(const std::optional<std::string>& applicationId,
                                const std::optional<std::string>& windowTitle);
};

}  // namespace kavio
