#include "kavio/capture/CaptureLog.h"

namespace kavio {

const Logger& captureLog() {
    static const Logger log(kAppSubsystem, "ScreenCapture");
    return log;
}

}  // namespace kavio
