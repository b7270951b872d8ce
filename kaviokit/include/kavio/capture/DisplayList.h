#pragma once
// The displays a capture may take, as a front end or an engine starting
// asks for them. Linux asks no permission to read the screen (X11 gives
// it to every client; on Wayland the portal asks the user when a stream
// starts), so there is no permission step here.
//
// Stateless; callable from any thread. Nothing here fails to its caller.

#include <optional>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

class DisplayList {
public:
    // The source's displays in its order; empty (with a log line) on failure.
    static std::vector<CaptureDisplay> available(ScreenCaptureSource& source);
    // The display carrying the main display id, else the first one.
    static std::optional<CaptureDisplay> main(ScreenCaptureSource& source);
};

}  // namespace kavio
