#pragma once
// The capture engine's leveled log: subsystem "com.kavio.Kavio", category
// "ScreenCapture". Streams and their outputs write there too.

#include "kavio/common/Log.h"

namespace kavio {

inline constexpr const char* kAppSubsystem = "com.kavio.Kavio";

const Logger& captureLog();

}  // namespace kavio
