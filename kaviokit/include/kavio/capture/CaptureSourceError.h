#pragma once
// Failures of the screen-capture source (the platform's stream errors): the
// X display or the Wayland desktop cannot be reached or went away, an
// extension is missing, a stream setting is unsupported, a window cannot be
// captured. The first three are worded for the server they came from.

#include <string>

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class CaptureSourceErrorKind {
    displayUnavailable = 1,
    connectionLost,
    extensionMissing,
    unsupportedConfiguration,
    displayNotFound,
    windowNotFound,
    windowNotVisible,
    captureFailed,
    streamNotRunning,
    streamAlreadyRunning,
};

enum class CaptureServer { x11, wayland };

class CaptureSourceError : public ErrorOf<CaptureSourceError, CaptureSourceErrorKind> {
public:
    static CaptureSourceError displayUnavailable(const std::string& m, CaptureServer s = CaptureServer::x11) {
        return {Kind::displayUnavailable, m, s};
    }
    static CaptureSourceError connectionLost(const std::string& m, CaptureServer s = CaptureServer::x11) {
        return {Kind::connectionLost, m, s};
    }
    static CaptureSourceError extensionMissing(const std::string& m, CaptureServer s = CaptureServer::x11) {
        return {Kind::extensionMissing, m, s};
    }
    static CaptureSourceError unsupportedConfiguration(const std::string& m) {
        return {Kind::unsupportedConfiguration, m};
    }
    static CaptureSourceError displayNotFound(const std::string& m) { return {Kind::displayNotFound, m}; }
    static CaptureSourceError windowNotFound(const std::string& m) { return {Kind::windowNotFound, m}; }
    static CaptureSourceError windowNotVisible(const std::string& m) { return {Kind::windowNotVisible, m}; }
    static CaptureSourceError captureFailed(const std::string& m) { return {Kind::captureFailed, m}; }
    static CaptureSourceError streamNotRunning() { return {Kind::streamNotRunning, {}}; }
    static CaptureSourceError streamAlreadyRunning() { return {Kind::streamAlreadyRunning, {}}; }

    static constexpr const char* errorDomain = "com.kavio.CaptureSourceError";
    static std::string describe(Kind k, const std::string& m);
    static std::string describe(Kind k, const std::string& m, CaptureServer s);

    const std::string& message() const noexcept { return payload(); }

private:
    using ErrorOf::ErrorOf;
    CaptureSourceError(Kind k, const std::string& m, CaptureServer s) : ErrorOf(k, m, describe(k, m, s)) {}
};

}  // namespace kavio
