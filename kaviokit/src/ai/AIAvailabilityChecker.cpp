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
    if (status.isAvailable()) return "The local language model is ready";
    switch (*status.unavailableReason) {
        case Reason::endpointRefused: return "The model server's address is not allowed";
        case Reason::switchedOff: return "AI features are switched off";
        case Reason::modelNotReady: return "The model server is loading its model...";
        case Reason::serverOfAnotherUser: return "The model server belongs to another user";
        case Reason::unknown: break;
    }
    return "The local language model is unavailable";
}

}  // namespace kavio
