#pragma once
// The desktop's accessibility switch and bus: org.a11y.Bus on the session
// bus says where the accessibility bus is and whether assistive technology
// is on (org.a11y.Status IsEnabled). Browsers build their accessibility
// tree only while it is on.
//
// Never turns anything on by itself: setEnabled is for the user's own
// command. ScreenReaderEnabled is never touched (setting it starts a
// screen reader on common desktops).
//
// Free functions; each makes its own session-bus connection and waits at
// most `timeout`. Thread-safe.

#include <chrono>
#include <optional>
#include <string>

namespace kavio::platform {

struct AccessibilityStatus {
    bool busAvailable = false;           // org.a11y.Bus answered
    std::optional<bool> isEnabled;       // IsEnabled, when it could be read
    std::optional<bool> screenReader;    // ScreenReaderEnabled, read only
    std::optional<std::string> address;  // of the accessibility bus
    std::string error;                   // why not, when something could not be read
};

AccessibilityStatus readAccessibilityStatus(std::chrono::milliseconds timeout);

// Sets org.a11y.Status IsEnabled. Throws kavio::Error with the bus's
// message when the session bus or org.a11y.Bus cannot be reached.
void setAccessibilityEnabled(bool enabled, std::chrono::milliseconds timeout);

}  // namespace kavio::platform
