#include "kavio/ai/AIAvailabilityChecker.h"

namespace kavio {

using Reason = AIError::UnavailabilityReason;


bool AIAvailabilityChecker::isAvailable() const { return model_.availability().isAvailable(); }

ModelAvailability AIAvailabilityChecker::availabilityStatus() const { return model_.availability(); }

std::optional<std::string> AIAvailabilityChecker::unavailabilityReason() const {
    auto r = unavailabilityReasonEnum();
    if (!r) return std::nullopt;
    return text(*r);
}

std::optional<Reason> AIAvailabilityChecker::unavailabilityReasonEnum() const {
    return model_.availability().unavailableReason;
}

void AIAvailabilityChecker::requireAvailability() const {
    auto status = model_.availability();
    if (!status.isAvailable()) throw AIError::notAvailable(status.unavailableReason.value_or(Reason::unknown));
}

std::string AIAvailabilityChecker::statusMessage() const { return statusMessage(model_.availability()); }

bool AIAvailabilityChecker::mayBecomeAvailable() const {
    return model_.availability().unavailableReason == Reason::modelNotReady;
}

std::string AIAvailabilityChecker::statusMessage(const ModelAvailability& status) {
    if (status.isAvailable()) return "Apple Intelligence is ready";
    switch (*status.unavailableReason) {
        case Reason::deviceNotEligible: return "This Mac doesn't support Apple Intelligence";
        case Reason::appleIntelligenceNotEnabled: return "Apple Intelligence is turned off";
        case Reason::modelNotReady: return "Apple Intelligence is preparing...";
        case Reason::unknown: break;
    }
    return "Apple Intelligence is unavailable";
}

}  // namespace kavio
