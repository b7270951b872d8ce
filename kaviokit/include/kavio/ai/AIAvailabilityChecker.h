#pragma once
// Whether the model can be used, in the forms features and front ends
// need: a Boolean, the reason as text or case, a status message, and an
// AIError for callers that cannot go on. Every member asks the model
// afresh (SystemLanguageModel::availability); nothing is cached.
//
// Holds only the model it asks; any thread.

#include <optional>
#include <string>

#include "kavio/ai/AIError.h"
#include "kavio/ai/SystemLanguageModel.h"

namespace kavio {

class AIAvailabilityChecker {
public:
    explicit AIAvailabilityChecker(SystemLanguageModel model) : model_(model) {}

    bool isAvailable() const;
    ModelAvailability availabilityStatus() const;
    // Absent when available; the reason's text otherwise.
    std::optional<std::string> unavailabilityReason() const;
    std::optional<AIError::UnavailabilityReason> unavailabilityReasonEnum() const;
    // Throws AIError::notAvailable with the reason unless available.
    void requireAvailability() const;
    // "The local language model is ready", "AI features are switched off", ...
    std::string statusMessage() const;
    // True only while the model is still loading (modelNotReady).
    bool mayBecomeAvailable() const;

    // The same rules on a status read once, for callers that report
    // several facts of one probe.
    static std::string statusMessage(const ModelAvailability& status);

private:
    SystemLanguageModel model_;
};

}  // namespace kavio
