#pragma once
// The model server the preferences name, and whether it can be used now.
//
// availability() decides in this order, afresh on every call:
// - AI switched off (aiEnabled false) -> switchedOff, and
//   nothing is sent anywhere;
// - the endpoint is not a loopback address -> endpointRefused (nothing sent);
// - the server that answers runs as another user -> serverOfAnotherUser
//   (nothing sent);
// - GET /v1/models with short timeouts: nothing answers, or an answer that
//   is not the OpenAI-compatible model list -> unknown; a redirect ->
//   endpointRefused (never followed); 503 (the model is loading) or a list
//   without the configured model (or no model at all) -> modelNotReady;
//   otherwise available, with the model a session asks for (aiModel, or the
//   first model listed).
//
// Holds only a reference to the preference store; any thread.

#include <chrono>
#include <optional>
#include <string>

#include "kavio/ai/AIError.h"
#include "kavio/ai/LanguageModelSettings.h"

namespace kavio {

class Preferences;

struct ModelAvailability {
    // Absent when the model is available.
    std::optional<AIError::UnavailabilityReason> unavailableReason;
    // In words, for people: why it is unavailable, or which server and model answer.
    std::string detail;
    // The model a session asks for (available only).
    std::string model;

    bool isAvailable() const { return !unavailableReason; }
};

class LanguageModelSession;

class SystemLanguageModel {
public:
    // Timeouts of the availability probe: the server is on this machine.
    static constexpr std::chrono::milliseconds kProbeConnectTimeout{1000};
    static constexpr std::chrono::milliseconds kProbeTimeout{3000};

    // Reads the settings from `preferences`, which must outlive this object.
    explicit SystemLanguageModel(const Preferences& preferences) : preferences_(&preferences) {}

    LanguageModelSettings settings() const;
    ModelAvailability availability() const;

    // A session on the model `availability` reported (it must be available).
    LanguageModelSession makeSession(const ModelAvailability& availability) const;

private:
    const Preferences* preferences_;
};

}  // namespace kavio
