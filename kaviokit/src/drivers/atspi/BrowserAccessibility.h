#pragma once
// Reads a browser window's address and private state from the desktop's
// accessibility bus (AT-SPI over D-Bus):
//   pid -> the application on the bus (cached; a lookup costs a round trip
//   per application) -> its frame with the ACTIVE state (else the frame
//   named like the window) -> the frame's EMBEDS relation, which points at
//   the document of the tab shown -> the document's attributes: Firefox's
//   "DocURL", else Chromium's "URI". An empty address counts as unknown
//   (a heavy page reports none for a while).
// Private windows: a Chromium frame's name ends "(Incognito)"; a Firefox
// window holds an image of class "private-browsing-indicator-icon" (found
// once per frame through the Collection interface, inside the browser).
//
// Browsers answer on their main thread, so every read has a small budget
// for all its calls together; a browser that lets one call run out is not
// asked again for a while, so a hung browser costs a cycle nothing more.
// Chromium fills its tree only after a client asked the application for
// its attributes: that is done once per application, and the tree is
// there a moment later (the first read may come back without it).
//
// Thread-safe: one read at a time over one connection to the bus.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace sdbus {
class IConnection;
}

namespace kavio::platform {

struct AccessibleBrowserWindow {
    std::optional<std::string> address;  // as the document reports it; absent when not read
    std::optional<bool> isPrivate;        // absent when the window could not be reached
    std::string problem;                  // why something is absent
};

class BrowserAccessibility {
public:
    enum class Engine { gecko, chromium };

    struct Options {
        std::chrono::milliseconds budget{300};            // all calls of one read together
        std::chrono::milliseconds quietAfterTimeout{10000};  // a browser that ran out is left alone this long
        std::chrono::milliseconds busRetry{5000};         // a missing bus is looked for again after this
    };

    BrowserAccessibility();
    explicit BrowserAccessibility(Options options);
    ~BrowserAccessibility();
    BrowserAccessibility(const BrowserAccessibility&) = delete;
    BrowserAccessibility& operator=(const BrowserAccessibility&) = delete;

    // The window of process `pid` titled `windowTitle` (the frontmost one).
    AccessibleBrowserWindow read(int32_t pid, const std::string& windowTitle, Engine engine);

    // Forgets what earlier reads learned (applications by pid, active
    // frames, private indicators, browsers left alone), and with
    // `dropConnection` the bus connection too, so that the next read is a
    // first read. For benchmarks; capture never needs it.
    void forget(bool dropConnection);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavio::platform
