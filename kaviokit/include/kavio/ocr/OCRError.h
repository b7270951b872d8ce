#pragma once
#include <string>

#include "kavio/common/Error.h"

namespace kavio {

// The errors of text recognition, each with its fixed description.
class OCRError : public Error {
public:
    enum class Kind { imageNotFound = 0, imageLoadFailed, recognitionFailed, cancelled };

    static OCRError imageNotFound(const std::string& path) { return {Kind::imageNotFound, path}; }
    static OCRError imageLoadFailed(const std::string& reason) { return {Kind::imageLoadFailed, reason}; }
    static OCRError recognitionFailed(const std::string& reason) { return {Kind::recognitionFailed, reason}; }
    static OCRError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The path, the reason or the recognizer's own message.
    const std::string& payload() const noexcept { return payload_; }

private:
    OCRError(Kind k, const std::string& payload);
    static std::string describe(Kind k, const std::string& payload);
    Kind kind_;
    std::string payload_;
};

}  // namespace kavio
