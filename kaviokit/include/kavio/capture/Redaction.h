#pragma once
// Where a display's picture shows windows that may not be stored, and
// painting them over before anything else sees the picture (the duplicate
// test, the video, recognition). A refused window is painted wherever it is
// visible: its whole rectangle with its decorations, less the admitted
// windows in front of it, which show their own content there.
//
// Pure functions; any thread.

#include <cstdint>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Image.h"
#include "kavio/common/PixelBuffer.h"

namespace kavio {

struct JudgedWindow {
    CaptureRect bounds;  // desktop coordinates, with decorations
    bool admitted = true;
};

// Areas of `display` (in the display's own pixels) where a refused window
// shows, for windows listed front to back. With `subtractCovering` false
// (the window stack changed while the picture was taken), every refused
// window is painted whole, covered or not.
std::vector<CaptureRect> refusedAreas(const std::vector<JudgedWindow>& frontToBack, const CaptureRect& display,
                                      bool subtractCovering = true);

// `a` less `b`: at most four rectangles, none empty.
std::vector<CaptureRect> subtract(const CaptureRect& a, const CaptureRect& b);

// The flat colour redacted areas get (mid grey: neither theme's text).
inline constexpr uint32_t kRedactionColour = 0xFF808080;

// Paints `areas` (clipped to the picture) with kRedactionColour. Writing
// gives the picture a new serial, as any written picture gets.
void paintOver(PixelBuffer& picture, const std::vector<CaptureRect>& areas);
void paintOver(Image& picture, const std::vector<CaptureRect>& areas);

// The parts of window `windowID`'s client area that windows in front of it
// cover (desktop coordinates), for windows listed front to back; nothing
// when the window is not listed.
std::vector<CaptureRect> coveringWindows(const std::vector<CaptureWindow>& frontToBack, uint32_t windowID);

}  // namespace kavio
