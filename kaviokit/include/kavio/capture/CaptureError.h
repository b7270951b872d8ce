#pragma once
// Errors of the capture engine and of the capture service, with the texts
// shown to the user. The code of each case is its raw value.

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class CaptureErrorKind {
    permissionDenied = 0,
    noDisplayFound = 1,
    connectionFailed = 2,
    alreadyCapturing = 3,
    notCapturing = 4,
    serviceUnavailable = 5,
    encodingFailed = 6,
    storageFailed = 7,
};

class CaptureError : public ErrorOf<CaptureError, CaptureErrorKind> {
public:
    explicit CaptureError(Kind k) : ErrorOf(k, {}) {}
    static CaptureError permissionDenied() { return CaptureError(Kind::permissionDenied); }
    static CaptureError noDisplayFound() { return CaptureError(Kind::noDisplayFound); }
    static CaptureError connectionFailed() { return CaptureError(Kind::connectionFailed); }
    static CaptureError alreadyCapturing() { return CaptureError(Kind::alreadyCapturing); }
    static CaptureError notCapturing() { return CaptureError(Kind::notCapturing); }
    static CaptureError serviceUnavailable() { return CaptureError(Kind::serviceUnavailable); }
    static CaptureError encodingFailed() { return CaptureError(Kind::encodingFailed); }
    static CaptureError storageFailed() { return CaptureError(Kind::storageFailed); }

    static constexpr const char* errorDomain = "com.kavio.CaptureError";
    static const char* describe(Kind k);

    int rawValue() const noexcept { return static_cast<int>(kind()); }
};

}  // namespace kavio
