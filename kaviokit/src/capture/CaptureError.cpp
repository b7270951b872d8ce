#include "kavio/capture/CaptureError.h"

namespace kavio {

const char* CaptureError::describe(Kind k) {
    switch (k) {
        case Kind::permissionDenied: return "Screen recording permission was denied.";
        case Kind::noDisplayFound: return "No display found to capture.";
        case Kind::connectionFailed: return "Failed to connect to capture service.";
        case Kind::alreadyCapturing: return "Capture is already in progress.";
        case Kind::notCapturing: return "No capture session is active.";
        case Kind::serviceUnavailable: return "Capture service is unavailable.";
        case Kind::encodingFailed: return "Failed to encode captured image.";
        case Kind::storageFailed: return "Failed to save captured image.";
    }
    return "";
}

}  // namespace kavio
