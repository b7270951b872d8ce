#pragma once
// The two availability facts a front end shows, read afresh on each call.

#include <string>

#include "kavio/ai/AIAvailabilityChecker.h"

namespace kavio {

struct AIAvailability {
    static bool isSupported() { return AIAvailabilityChecker().isAvailable(); }
    static std::string statusMessage() { return AIAvailabilityChecker().statusMessage(); }
};

}  // namespace kavio
