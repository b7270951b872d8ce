#pragma once
// Failures of the screen-capture source (the platform's stream errors): the
// X display cannot be reached or went away, an extension is missing, a
// stream setting is unsupported, a window cannot be captured.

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

class CaptureSourceError : public ErrorOf<CaptureSourceError, CaptureSourceErrorKind> {
public:
    static CaptureSourceError displayUnavailable(const std::string& m) { return {Kind::displayUnavailable, m}; }
    static CaptureSourceError connectionLost(const std::string& m) { return {Kind::connectionLost, m}; }
    static CaptureSourceError extensionMissing(const std::string& m) { return {Kind::extensionMissing, m}; }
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

    const std::string& message() const noexcept { return payload(); }

private:
    using ErrorOf::ErrorOf;
};

}  // namespace kavio
