// Whether the model can be used, decided from the preferences and what the
// local server answers; and that nothing is sent while AI is off.
#include <gtest/gtest.h>

#include "AITestSupport.h"
#include "kavio/ai/AIAvailabilityChecker.h"

using namespace kavio;
using namespace kavio::test;
using Reason = AIError::UnavailabilityReason;

namespace {

struct AvailabilityCase {
    // One row of the table: the preferences to set, the server's /v1/models reply, and the outcome
    // expected from the checker.
    const char* name;
    // Absent leaves aiEnabled unset, so the default applies.
    std::optional<bool> enabled;
    std::string endpoint;  // "{server}" is the fake server, "{gone}" a port nothing listens on
    // Empty leaves aiModel unset, so the checker takes the model the server lists.
    std::string model;
    ServerReply models;
    std::optional<Reason> reason;  // absent: available
    std::string expectedModel;
    size_t requests;  // what reached the server
    // A substring the status detail must contain, for every row, available or not.
    const char* detailPart;
};

class AvailabilityTableTest : public ::testing::TestWithParam<AvailabilityCase> {};

// Replaces the first occurrence only; each endpoint holds at most one placeholder.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST_P(AvailabilityTableTest, ReasonModelAndTraffic) {
    const auto& c = GetParam();
    FakeModelServer server;
    // The port of a fake server destroyed when the block ends, so the endpoint points at a port
    // whose listener is gone.
    int gonePort;
    {
        FakeModelServer gone;
        gonePort = gone.port();
    }
    server.answerModels(c.models);
    ModelPreferences p(server);
    if (c.enabled) p.prefs.set("aiEnabled", *c.enabled);
    p.prefs.set("aiEndpoint", replaced(replaced(c.endpoint, "{server}", std::to_string(server.port())), "{gone}",
                                       std::to_string(gonePort)));
    if (!c.model.empty()) p.prefs.set("aiModel", c.model);

    AIAvailabilityChecker checker(p.model());
    ModelAvailability status = checker.availabilityStatus();
    EXPECT_EQ(status.unavailableReason, c.reason) << status.detail;
    EXPECT_NE(status.detail.find(c.detailPart), std::string::npos) << status.detail;
    if (!c.reason) {
        EXPECT_EQ(status.model, c.expectedModel);
    }
    // Refused or switched-off rows reach nothing; the others make one GET /v1/models each.
    EXPECT_EQ(server.requestCount(), c.requests);
    for (const auto& r : server.received()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/v1/models");
    }

    // The checker's other views of the same facts, each asking afresh.
    EXPECT_EQ(checker.isAvailable(), !c.reason);
    EXPECT_EQ(checker.unavailabilityReasonEnum(), c.reason);
    EXPECT_EQ(checker.unavailabilityReason(), c.reason ? std::optional(text(*c.reason)) : std::nullopt);
    // Only a server still loading or missing a model counts as a state that may pass.
    EXPECT_EQ(checker.mayBecomeAvailable(), c.reason == Reason::modelNotReady);
    const char* message = !c.reason                                        ? "The local language model is ready"
                          : *c.reason == Reason::endpointRefused          ? "The model server's address is not allowed"
                          : *c.reason == Reason::switchedOff ? "AI features are switched off"
                          : *c.reason == Reason::modelNotReady              ? "The model server is loading its model..."
                                                                            : "The local language model is unavailable";
    EXPECT_EQ(checker.statusMessage(), message);
    if (c.reason) {
        AIError e = expectAIError([&] { checker.requireAvailability(); }, AIError::Kind::notAvailable);
        EXPECT_EQ(e.reason(), c.reason);
    } else {
        EXPECT_NO_THROW(checker.requireAvailability());
    }
    // The seven queries above (availabilityStatus, isAvailable, unavailabilityReasonEnum,
    // unavailabilityReason, mayBecomeAvailable, statusMessage, requireAvailability) each ask the
    // server again, so the count is requests × 7; rows with 0 stay at 0.
    EXPECT_EQ(server.requestCount(), c.requests * 7);
}

// Each case is named by its name field, so a failure shows which row broke.
INSTANTIATE_TEST_SUITE_P(
    Table, AvailabilityTableTest,
    ::testing::Values(
        AvailabilityCase{"SwitchedOff", false, "http://127.0.0.1:{server}", "", {}, Reason::switchedOff,
                         "", 0, "aiEnabled is false"},
        AvailabilityCase{"OtherHost", true, "http://192.168.1.20:{server}", "", {}, Reason::endpointRefused, "", 0,
                         "not a loopback address"},
        AvailabilityCase{"AnyAddress", std::nullopt, "http://0.0.0.0:{server}", "", {}, Reason::endpointRefused, "",
                         0, "not a loopback address"},
        AvailabilityCase{"HostName", std::nullopt, "http://example.com:{server}", "", {}, Reason::endpointRefused,
                         "", 0, "host name"},
        AvailabilityCase{"LlamaLoading", std::nullopt, "http://127.0.0.1:{server}", "", {503, kLlamaLoading},
                         Reason::modelNotReady, "", 1, "loading"},
        AvailabilityCase{"ModelNotListed", std::nullopt, "http://127.0.0.1:{server}", "llama3.2:3b",
                         {200, ollamaModels({"qwen2.5:7b", "mistral:latest"})}, Reason::modelNotReady, "", 1,
                         "does not list the model \"llama3.2:3b\" (it lists qwen2.5:7b, mistral:latest)"},
        AvailabilityCase{"NoModelYet", std::nullopt, "http://127.0.0.1:{server}", "", {200, ollamaModels({})},
                         Reason::modelNotReady, "", 1, "lists no model"},
        AvailabilityCase{"Unreachable", std::nullopt, "http://127.0.0.1:{gone}", "", {}, Reason::unknown, "", 0,
                         "nothing answers at"},
        AvailabilityCase{"NotTheApi", std::nullopt, "http://127.0.0.1:{server}", "", {200, "<html>hello</html>"},
                         Reason::unknown, "", 1, "OpenAI-compatible"},
        AvailabilityCase{"ServerError", std::nullopt, "http://127.0.0.1:{server}", "", {500, kLlamaServerError},
                         Reason::unknown, "", 1, "answers 500"},
        AvailabilityCase{"Redirect", std::nullopt, "http://127.0.0.1:{server}", "",
                         {307, "", {{"Location", "http://203.0.113.9/v1/models"}}}, Reason::endpointRefused, "", 1,
                         "redirects to \"http://203.0.113.9/v1/models\""},
        AvailabilityCase{"LlamaFirstModel", std::nullopt, "http://127.0.0.1:{server}", "",
                         {200, llamaModels({"qwen2.5-3b-instruct-q4_k_m.gguf"})}, std::nullopt,
                         "qwen2.5-3b-instruct-q4_k_m.gguf", 1, "at http://127.0.0.1:"},
        AvailabilityCase{"OllamaChosenModel", true, "http://localhost:{server}/v1", "mistral:latest",
                         {200, ollamaModels({"qwen2.5:7b", "mistral:latest"})}, std::nullopt, "mistral:latest", 1,
                         "model mistral:latest"},
        AvailabilityCase{"IntegerLoopback", std::nullopt, "http://2130706433:{server}", "",
                         {200, ollamaModels({"llama3.2:3b"})}, std::nullopt, "llama3.2:3b", 1, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// While aiEnabled is false, neither the checker nor the model's session maker contacts the server.
TEST(AvailabilityTest, NothingIsSentWhileAIIsOff) {
    FakeModelServer server;
    ModelPreferences p(server);
    p.prefs.set("aiEnabled", false);
    AIAvailabilityChecker checker(p.model());
    EXPECT_FALSE(checker.isAvailable());
    EXPECT_THROW(checker.requireAvailability(), AIError);
    EXPECT_EQ(checker.statusMessage(), "AI features are switched off");
    // Making a session is refused as well while AI is off.
    EXPECT_THROW(p.model().makeSession(p.model().availability()), AIError);
    EXPECT_EQ(server.requestCount(), 0u);

    // The same server is reached as soon as AI is on again: the silence above
    // was the switch, not a server that could not be reached.
    p.prefs.set("aiEnabled", true);
    EXPECT_TRUE(checker.isAvailable());
    // Re-enabling costs exactly one models request, which isAvailable makes.
    EXPECT_EQ(server.requestCount(), 1u);
}

// Changing the endpoint preference changes the next answer with no new checker, and each server is
// asked once.
TEST(AvailabilityTest, EndpointIsReadAfreshOnEveryQuestion) {
    FakeModelServer first, second;
    second.answerModels({200, ollamaModels({"second-model"})});
    ModelPreferences p(first);
    AIAvailabilityChecker checker(p.model());
    // The first server has no models reply set, so the model comes from the fake server's default
    // list.
    EXPECT_EQ(checker.availabilityStatus().model, "qwen2.5-3b-instruct-q4_k_m.gguf");
    p.prefs.set("aiEndpoint", second.endpoint());
    EXPECT_EQ(checker.availabilityStatus().model, "second-model");
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 1u);
}
