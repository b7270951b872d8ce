#include "kavio/capture/CaptureSourceError.h"

namespace kavio {

std::string CaptureSourceError::describe(Kind k, const std::string& m) {
    switch (k) {
        case Kind::displayUnavailable: return "Cannot open the X display " + m;
        case Kind::connectionLost: return "Lost the connection to the X display " + m;
        case Kind::extensionMissing: return "The X server lacks the " + m + " extension";
        case Kind::unsupportedConfiguration: return "Unsupported stream setting: " + m;
        case Kind::displayNotFound: return "Display not found: " + m;
        case Kind::windowNotFound: return "Window not found: " + m;
        case Kind::windowNotVisible: return "Window not visible: " + m;
        case Kind::captureFailed: return "Screen capture failed: " + m;
        case Kind::streamNotRunning: return "The stream is not running";
        case Kind::streamAlreadyRunning: return "The stream is already running";
    }
    return m;
}

std::string CaptureSourceError::describe(Kind k, const std::string& m, CaptureServer s) {
    if (s == CaptureServer::x11) return describe(k, m);
    switch (k) {
        case Kind::displayUnavailable: return "Cannot reach the Wayland desktop: " + m;
        case Kind::connectionLost: return "Lost the connection to the Wayland desktop: " + m;
        case Kind::extensionMissing: return "The Wayland desktop lacks " + m;
        default: return describe(k, m);
    }
}

}  // namespace kavio
