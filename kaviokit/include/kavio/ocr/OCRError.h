#pragma once
#include <string>

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class OCRErrorKind { imageNotFound = 0, imageLoadFailed, recognitionFailed, cancelled };

// The errors of text recognition, each with its fixed description. The
// payload is the path, the reason or the recognizer's own message.
class OCRError : public ErrorOf<OCRError, OCRErrorKind> {
public:
    static OCRError imageNotFound(const std::string& path) { return {Kind::imageNotFound, path}; }
    static OCRError imageLoadFailed(const std::string& reason) { return {Kind::imageLoadFailed, reason}; }
    static OCRError recognitionFailed(const std::string& reason) { return {Kind::recognitionFailed, reason}; }
    static OCRError cancelled() { return {Kind::cancelled, {}}; }

    static constexpr const char* errorDomain = "com.kavio.OCRError";
    static std::string describe(Kind k, const std::string& payload);

private:
    using ErrorOf::ErrorOf;
};

}  // namespace kavio
