/*
 * Decides whether the configured language model server can be used, and makes sessions for it.
 * availability reads the settings from preferences and checks the on switch and the loopback
 * endpoint. It then calls GET /v1/models with probe timeouts and reads an OpenAI-compatible list
 * of model ids. Each failure maps to an UnavailabilityReason, with the reason logged at info level
 * and the detail at debug level. makeSession takes the result of that check and builds a
 * LanguageModelSession with the chosen model and the configured request timeout.
 */
#include "kavio/ai/SystemLanguageModel.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/ModelServerClient.h"
#include "ai/PromptText.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/ai/LoopbackEndpoint.h"
#include "kavio/common/Log.h"
#include "kavio/common/Preferences.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "SystemLanguageModel");
using Reason = AIError::UnavailabilityReason;

// The detail may quote the server (its model names, a redirect's target):
// debug only.
ModelAvailability unavailable(Reason reason, std::string detail) {
    kLog.info("Model unavailable: %s", text(reason).c_str());
    kLog.debug("Model unavailable: %s", detail.c_str());
    // The third field, the chosen model, is left empty: no model is picked when unavailable.
    return {reason, std::move(detail), {}};
}

std::string listed(const std::vector<std::string>& ids) {
    std::string out;
    // Ids are joined with ", ", each cut to 80 code points so that a long or malformed id cannot
    // swell the message. For example, {"a", "b"} gives "a, b", and an empty list gives "none".
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + prompt::firstCodePoints(id, 80);
    return out.empty() ? "none" : out;
}

}  // namespace


// Settings are read again on every call, so a preference change takes effect at the next
// availability or makeSession.
LanguageModelSettings SystemLanguageModel::settings() const { return LanguageModelSettings::read(*preferences_); }

ModelAvailability SystemLanguageModel::availability() const {
    const LanguageModelSettings s = settings();
    if (!s.enabled) return unavailable(Reason::switchedOff, "AI is switched off: aiEnabled is false");
    std::string why;
    // On failure, parse writes its reason into `why`, which becomes part of the detail.
    auto endpoint = LoopbackEndpoint::parse(s.endpoint, &why);
    if (!endpoint) return unavailable(Reason::endpointRefused, "aiEndpoint " + why);

    ModelServerClient client(*endpoint, kProbeConnectTimeout, kProbeTimeout);
    HttpOutcome outcome = client.get("/v1/models");
    // Only a failure of kind untrusted is reported as another user's server; every other transport
    // failure is reported as unknown.
    if (auto* failure = std::get_if<HttpFailure>(&outcome))
        return unavailable(failure->kind == HttpFailure::Kind::untrusted ? Reason::serverOfAnotherUser : Reason::unknown,
                           failure->message);
    const auto& answer = std::get<HttpAnswer>(outcome);
    const std::string where = endpoint->url();
    // Any 3xx status is refused rather than followed; the Location value is cut to 200 code points
    // before being quoted.
    if (answer.status >= 300 && answer.status < 400)
        return unavailable(Reason::endpointRefused, "the server at " + where + " redirects to \"" +
                                                          prompt::firstCodePoints(answer.location, 200) +
                                                          "\"; redirects are not followed");
    if (answer.status == 503) return unavailable(Reason::modelNotReady, "the server at " + where + " is loading its model");
    if (answer.status != 200)
        return unavailable(Reason::unknown, "the server at " + where + " answers " + std::to_string(answer.status) +
                                                " to GET /v1/models");
    // Parsing is done with exceptions disabled: a body that is not JSON yields a discarded value,
    // which is reported as not OpenAI-compatible rather than thrown.
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    const nlohmann::json* data = nullptr;
    if (!body.is_discarded() && body.is_object())
        if (auto it = body.find("data"); it != body.end() && it->is_array()) data = &*it;
    if (!data)
        return unavailable(Reason::unknown,
                           "the server at " + where + " does not answer with an OpenAI-compatible model list");
    std::vector<std::string> ids;
    // Entries that are not objects, or that lack a non-empty string "id", are skipped without
    // comment.
    for (const auto& m : *data)
        if (m.is_object())
            if (auto id = m.find("id"); id != m.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
                ids.push_back(id->get<std::string>());
    if (ids.empty()) return unavailable(Reason::modelNotReady, "the server at " + where + " lists no model yet");
    // A configured model must appear in the list. With no model configured, the first id in the
    // server's own order is used.
    if (!s.model.empty()) {
        if (std::find(ids.begin(), ids.end(), s.model) == ids.end())
            return unavailable(Reason::modelNotReady, "the server at " + where + " does not list the model \"" +
                                                          prompt::firstCodePoints(s.model, 80) + "\" (it lists " +
                                                          listed(ids) + ")");
        return {std::nullopt, "model " + s.model + " at " + where, s.model};
    }
    return {std::nullopt, "model " + ids.front() + " at " + where, ids.front()};
}

LanguageModelSession SystemLanguageModel::makeSession(const ModelAvailability& availability) const {
    const LanguageModelSettings s = settings();
    // The endpoint is parsed again from the current settings, while the model comes from
    // `availability`. If the settings changed in between and the endpoint no longer parses, the
    // call throws notAvailable, falling back to endpointRefused when `availability` carries no
    // reason.
    auto endpoint = LoopbackEndpoint::parse(s.endpoint);
    if (!availability.isAvailable() || !endpoint)
        throw AIError::notAvailable(availability.unavailableReason.value_or(AIError::UnavailabilityReason::endpointRefused));
    return LanguageModelSession(*endpoint, availability.model, std::chrono::duration<double>(s.requestTimeoutSeconds));
}

}  // namespace kavio
