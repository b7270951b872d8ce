#include "kavio/ai/AIError.h"

namespace kavio {
namespace {

using Reason = AIError::UnavailabilityReason;

constexpr Reason kReasons[] = {Reason::endpointRefused, Reason::switchedOff, Reason::modelNotReady,
                               Reason::unknown, Reason::serverOfAnotherUser};

std::string describe(AIError::Kind kind, const std::optional<Reason>& reason, const std::string& payload,
                     const std::string& detail) {
    switch (kind) {
        case AIError::Kind::notAvailable: return "The local language model is unavailable: " + text(reason.value_or(Reason::unknown));
        case AIError::Kind::generationFailed: return "AI generation failed: " + payload;
        case AIError::Kind::categorizationFailed: return "Failed to categorize capture " + payload + ": " + detail;
        case AIError::Kind::sessionNotInitialized: return "AI session has not been initialized";
        case AIError::Kind::assetsUnavailable:
            return "The model server has no usable model.";
        case AIError::Kind::contextWindowExceeded: return "Request exceeded the available context window size";
    }
    return {};
}

}  // namespace

std::string text(AIError::UnavailabilityReason reason) {
    switch (reason) {
        case Reason::endpointRefused: return "The model server's address is not allowed";
        case Reason::switchedOff: return "AI features are switched off";
        case Reason::modelNotReady: return "The model server is still loading its model";
        case Reason::unknown: return "The local model server is unavailable";
        case Reason::serverOfAnotherUser: return "The model server belongs to another user";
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
                case Reason::endpointRefused:
                    return "Set aiEndpoint to a model server on this machine (http://127.0.0.1:PORT or unix:PATH).";
                case Reason::switchedOff: return "Turn the AI features on: kavio config set aiEnabled true";
                case Reason::modelNotReady: return "Wait for the model server to finish loading its model and try again.";
                case Reason::unknown:
                    return "Start a local model server (llama-server or Ollama) at the aiEndpoint address; kavio ai "
                           "status tells what answers there.";
                case Reason::serverOfAnotherUser:
                    return "Run the model server under your own account, or set aiEndpoint to a server of yours "
                           "(http://127.0.0.1:PORT or unix:PATH); kavio ai status names who runs the one that answers.";
            }
            return {};
        case Kind::generationFailed: return "Try again with a simpler request or check system resources.";
        case Kind::categorizationFailed: return "The capture will be categorized as 'other'.";
        case Kind::sessionNotInitialized: return "Ensure AIService.initialize() has been called.";
        case Kind::assetsUnavailable: return "Load a model into the local model server and try again.";
        case Kind::contextWindowExceeded: return "Reduce the amount of content being processed.";
    }
    return {};
}

}  // namespace kavio
