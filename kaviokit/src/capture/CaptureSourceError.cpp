#include "kavio/capture/CaptureSourceError.h"

namespace kavio {
namespace {
std::string describe(CaptureSourceError::Kind k, const std::string& m) {
    using K = CaptureSourceError::Kind;
    switch (k) {
        case K::displayUnavailable: return "Cannot open the X display " + m;
        case K::connectionLost: return "Lost the connection to the X display " + m;
        case K::extensionMissing: return "The X server lacks the " + m + " extension";
        case K::unsupportedConfiguration: return "Unsupported stream setting: " + m;
        case K::displayNotFound: return "Display not found: " + m;
        case K::windowNotFound: return "Window not found: " + m;
        case K::windowNotVisible: return "Window not visible: " + m;
        case K::captureFailed: return "Screen capture failed: " + m;
        case K::streamNotRunning: return "The stream is not running";
        case K::streamAlreadyRunning: return "The stream is already running";
    }
    return m;
}
}  // namespace

CaptureSourceError::CaptureSourceError(Kind k, const std::string& m)
    : Error(errorDomain, static_cast<int>(k), describe(k, m)), kind_(k), message_(m) {}

}  // namespace kavio
