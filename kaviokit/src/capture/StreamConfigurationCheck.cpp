#include "kavio/capture/StreamConfigurationCheck.h"

#include "kavio/capture/CaptureSourceError.h"

namespace kavio {

void checkStreamConfiguration(const StreamConfiguration& c) {
    if (c.pixelFormat != kPixelFormatBGRA)
        throw CaptureSourceError::unsupportedConfiguration("pixel formats other than 'BGRA'");
    if (c.width < 0 || c.height < 0 || c.queueDepth < 1 || c.minimumFrameInterval.value < 0 ||
        c.minimumFrameInterval.timescale <= 0)
        throw CaptureSourceError::unsupportedConfiguration("negative size, interval or queue depth");
}

}  // namespace kavio
