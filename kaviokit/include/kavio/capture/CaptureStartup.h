#pragma once
// What every capture engine (the recorder's and the service's still
// engine) settles before it starts its display streams.

#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

class ExclusionManager;

// The exclusion rules (capture never starts on rules it
// could not read, or it would store what the user excluded: Error), and the
// displays to capture, all of them or the main one (CaptureError
// noDisplayFound when there is none). Any thread.
std::vector<CaptureDisplay> prepareCaptureStart(ScreenCaptureSource& source, ExclusionManager& exclusions,
                                                bool allDisplays);

}  // namespace kavio
