#pragma once
// Shared pieces of the AI tests: a preference file pointing at a fake model
// server, and sessions on it.

#include <chrono>
#include <memory>
#include <string>

#include "FakeModelServer.h"
#include "TestSupport.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/ai/SystemLanguageModel.h"
#include "kavio/common/Preferences.h"

namespace kavio::test {

// A private preference store whose endpoint is the fake server.
struct ModelPreferences {
    TempDir dir;
    Preferences prefs{dir / "preferences.json"};

    explicit ModelPreferences(const FakeModelServer& server) { prefs.set("aiEndpoint", server.endpoint()); }
    SystemLanguageModel model() const { return SystemLanguageModel(prefs); }
};

inline std::shared_ptr<const LanguageModelSession> sessionOn(const FakeModelServer& server,
                                                             std::chrono::duration<double> timeout =
                                                                 std::chrono::seconds(600)) {
    return std::make_shared<const LanguageModelSession>(*LoopbackEndpoint::parse(server.endpoint()), "test-model",
                                                        timeout);
}

// Expects `f` to throw an AIError of `kind`; returns it.
template <class F>
AIError expectAIError(F&& f, AIError::Kind kind) {
    try {
        f();
    } catch (const AIError& e) {
        EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.what();
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw another error: " << e.what();
        return AIError::generationFailed("other error");
    }
    ADD_FAILURE() << "did not throw";
    return AIError::generationFailed("nothing thrown");
}

}  // namespace kavio::test
