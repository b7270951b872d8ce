#pragma once
// One frame of a display stream, as the capture engine gets it (only a
// complete frame counts): a stream of the display is started with the
// configuration's stream settings, its first complete frame is kept and the
// stream is stopped again. What `kavio snapshot` writes.
//
// Thread-safe: each call runs a stream of its own and blocks its caller
// until the frame is there, the stream stopped on its own or the time is up.

#include <chrono>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Image.h"

namespace kavio {

// Throws the source's CaptureSourceError when the stream cannot be made or
// started (display gone, no X server), and std::runtime_error when the
// stream stopped on its own or sent no complete frame within `timeout`.
Image takeDisplaySnapshot(ScreenCaptureSource& source, const CaptureDisplay& display,
                          const CaptureConfiguration& configuration, std::chrono::seconds timeout);

}  // namespace kavio
