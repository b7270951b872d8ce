#include "kavio/ocr/OCRError.h"

namespace kavio {

// Builds the message by prefixing the detail p. cancelled ignores p, and a kind the switch does
// not handle returns p as it is.
std::string OCRError::describe(Kind k, const std::string& p) {
    switch (k) {
        case Kind::imageNotFound: return "Image file not found: " + p;
        case Kind::imageLoadFailed: return "Failed to load image: " + p;
        case Kind::recognitionFailed: return "Text recognition failed: " + p;
        case Kind::cancelled: return "OCR processing was cancelled";
    }
    return p;
}

}  // namespace kavio
