#pragma once
// The desktop's accessibility switch, which browsers need on to show their
// addresses (org.a11y.Status IsEnabled). Kavio never turns it on by itself:
// it costs the browsers CPU and memory on heavy pages, the desktop keeps
// the setting for good, and Chromium reads it only when it starts. Only
// the user's own command calls setEnabled.
//
// Stateless; callable from any thread; each call waits at most a second.

#include <optional>
#include <string>

namespace kavio {

class DesktopAccessibility {
public:
    struct Status {
        bool busAvailable = false;         // the accessibility bus service answered
        std::optional<bool> isEnabled;     // absent when it could not be read
        std::optional<bool> screenReader;  // a screen reader is on (never changed here)
        std::string error;                 // why the bus could not be asked
    };

    static Status status();
    // Throws kavio::Error when the accessibility bus service cannot be reached.
    static void setEnabled(bool enabled);
};

}  // namespace kavio
