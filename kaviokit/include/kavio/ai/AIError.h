#pragma once
// The error every language-model feature throws: one case per way a
// request can fail, each with its fixed description and recovery
// suggestion for the user. Plain value; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "kavio/common/Error.h"

namespace kavio {

class AIError : public Error {
public:
    // Why the model cannot be used; each reason has a fixed text.
    enum class UnavailabilityReason {
        endpointRefused = 0,
        switchedOff,
        modelNotReady,
        unknown,
        serverOfAnotherUser,  // the server at the endpoint runs as another user
    };
    enum class Kind {
        notAvailable = 0,
        generationFailed,
        categorizationFailed,
        sessionNotInitialized,
        assetsUnavailable,
        contextWindowExceeded,
    };

    static AIError notAvailable(UnavailabilityReason reason);
    static AIError generationFailed(const std::string& message);
    static AIError categorizationFailed(const std::string& captureId, const std::string& reason);
    static AIError sessionNotInitialized();
    static AIError assetsUnavailable();
    static AIError contextWindowExceeded();

    Kind kind() const noexcept { return kind_; }
    // notAvailable only.
    std::optional<UnavailabilityReason> reason() const noexcept { return reason_; }
    // generationFailed: the message; categorizationFailed: the capture id.
    const std::string& payload() const noexcept { return payload_; }
    // categorizationFailed: the reason text.
    const std::string& detail() const noexcept { return detail_; }

    std::string errorDescription() const { return what(); }
    std::string recoverySuggestion() const;

    bool operator==(const AIError& o) const {
        return kind_ == o.kind_ && reason_ == o.reason_ && payload_ == o.payload_ && detail_ == o.detail_;
    }

private:
    AIError(Kind kind, std::optional<UnavailabilityReason> reason, std::string payload, std::string detail);
    Kind kind_;
    std::optional<UnavailabilityReason> reason_;
    std::string payload_;
    std::string detail_;
};

// The reason's fixed text, and the reason a text names (absent for any other text).
std::string text(AIError::UnavailabilityReason reason);
std::optional<AIError::UnavailabilityReason> unavailabilityReason(std::string_view text);

}  // namespace kavio
