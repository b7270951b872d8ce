#pragma once
// What every capture source refuses in a stream's settings, said the same way.

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

// Throws CaptureSourceError (unsupportedConfiguration) for a pixel format
// other than BGRA, or a negative size, interval or queue depth.
void checkStreamConfiguration(const StreamConfiguration& configuration);

}  // namespace kavio
