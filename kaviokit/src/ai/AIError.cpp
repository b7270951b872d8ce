#include "kavio/ai/AIError.h"

namespace kavio {
namespace {

using Reason = AIError::UnavailabilityReason;

constexpr Reason kReasons[] = {Reason::deviceNotEligible, Reason::appleIntelligenceNotEnabled, Reason::modelNotReady,
                               Reason::unknown};

std::string describe(AIError::Kind kind, const std::optional<Reason>& reason, const std::string& payload,
                     const std::string& detail) {
    switch (kind) {
        case AIError::Kind::notAvailable: return "Apple Intelligence unavailable: " + text(reason.value_or(Reason::unknown));
        case AIError::Kind::generationFailed: return "AI generation failed: " + payload;
        case AIError::Kind::categorizationFailed: return "Failed to categorize capture " + payload + ": " + detail;
        case AIError::Kind::sessionNotInitialized: return "AI session has not been initialized";
        case AIError::Kind::assetsUnavailable:
            return "AI model assets are unavailable. Apple Intelligence may have been disabled.";
        case AIError::Kind::contextWindowExceeded: return "Request exceeded the available context window size";
    }
    return {};
}

}  // namespace

std::string text(AIError::UnavailabilityReason reason) {
    switch (reason) {
        case Reason::deviceNotEligible: return "Device not eligible for Apple Intelligence";
        case Reason::appleIntelligenceNotEnabled: return "Apple Intelligence is not enabled";
        case Reason::modelNotReady: return "Model is not ready yet";
        case Reason::unknown: return "Apple Intelligence is unavailable";
    }
    return {};
}

std::optional<AIError::UnavailabilityReason> unavailabilityReason(std::string_view t) {
    for (Reason r : kReasons)
        if (text(r) == t) return r;
    return std::nullopt;
}

AIError::AIError(Kind kind, std::optional<UnavailabilityReason> reason, std::string payload, std::string detail)
    : Error("com.kavio.AIError", static_cast<int>(kind), describe(kind, reason, payload, detail)),
      kind_(kind),
      reason_(reason),
      payload_(std::move(payload)),
      detail_(std::move(detail)) {}

AIError AIError::notAvailable(UnavailabilityReason reason) { return {Kind::notAvailable, reason, {}, {}}; }
AIError AIError::generationFailed(const std::string& message) { return {Kind::generationFailed, {}, message, {}}; }
AIError AIError::categorizationFailed(const std::string& captureId, const std::string& reason) {
    return {Kind::categorizationFailed, {}, captureId, reason};
}
AIError AIError::sessionNotInitialized() { return {Kind::sessionNotInitialized, {}, {}, {}}; }
AIError AIError::assetsUnavailable() { return {Kind::assetsUnavailable, {}, {}, {}}; }
AIError AIError::contextWindowExceeded() { return {Kind::contextWindowExceeded, {}, {}, {}}; }

std::string AIError::recoverySuggestion() const {
    switch (kind_) {
        case Kind::notAvailable:
            switch (reason_.value_or(Reason::unknown)) {
                case Reason::deviceNotEligible: return "Apple Intelligence requires a Mac with Apple Silicon.";
                case Reason::appleIntelligenceNotEnabled:
                    return "Enable Apple Intelligence in System Settings > Apple Intelligence & Siri.";
                case Reason::modelNotReady: return "Please wait for the model to finish downloading and try again.";
                case Reason::unknown:
                    return "Check System Settings to ensure Apple Intelligence is properly configured.";
            }
            return {};
        case Kind::generationFailed: return "Try again with a simpler request or check system resources.";
        case Kind::categorizationFailed: return "The capture will be categorized as 'other'.";
        case Kind::sessionNotInitialized: return "Ensure AIService.initialize() has been called.";
        case Kind::assetsUnavailable: return "Re-enable Apple Intelligence in System Settings and try again.";
        case Kind::contextWindowExceeded: return "Reduce the amount of content being processed.";
    }
    return {};
}

}  // namespace kavio
