#pragma once
// The capture service's message interface as front ends see it: where it
// lives on the session bus, its error domain and the archive keys of
// CaptureStatus. The interface itself is kaviokit/dbus/com.kavio.CaptureService1.xml
// (sdbus-c++-xml2cpp makes the service's adaptor and the clients' proxy from it).
//
// Methods (each answers exactly once):
//   StartCapture() -> (b success, s errorDomain, x errorCode, s errorMessage)
//   StopCapture() -> b, PauseCapture() -> b, ResumeCapture() -> b
//   GetStatus() -> a{sv}            the keys below; absent values are left out
//   SetCaptureInterval(d seconds) -> b   true for 1 <= seconds <= 60
// A caller whose uid is not the service's gets org.freedesktop.DBus.Error.AccessDenied.

namespace kavio::CaptureServiceProtocol {

inline constexpr const char* busName = "com.kavio.CaptureService";
inline constexpr const char* objectPath = "/com/kavio/CaptureService";
inline constexpr const char* interfaceName = "com.kavio.CaptureService1";

// The domain of the CaptureError codes a failed start carries (0-7, see
// capture/CaptureError.h); other errors keep their own domain.
inline constexpr const char* errorDomain = "KavioCaptureService.CaptureError";
inline constexpr const char* accessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";

inline constexpr double minimumInterval = 1.0;
inline constexpr double maximumInterval = 60.0;

// CaptureStatus archive keys and their D-Bus types.
namespace Keys {
inline constexpr const char* isCapturing = "isCapturing";            // b
inline constexpr const char* isPaused = "isPaused";                  // b
inline constexpr const char* captureCount = "captureCount";          // x
inline constexpr const char* lastCaptureTime = "lastCaptureTime";    // d, seconds since 1970; absent when none
inline constexpr const char* captureInterval = "captureInterval";    // d, seconds
inline constexpr const char* displayCount = "displayCount";          // x
inline constexpr const char* storageUsedBytes = "storageUsedBytes";  // x
inline constexpr const char* pauseReason = "pauseReason";            // s; absent when not paused
}  // namespace Keys

}  // namespace kavio::CaptureServiceProtocol
