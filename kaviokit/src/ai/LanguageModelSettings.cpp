/*
 * Reads the AI settings from Preferences and checks values typed for them. read starts from the
 * defaults of LanguageModelSettings and replaces a field only when the stored value has the right
 * type, logging and keeping the default otherwise. parseValue turns a typed text into the JSON
 * value to store and throws an Error for bad input. defaultValue returns the defaults in that same
 * JSON form.
 */
#include "kavio/ai/LanguageModelSettings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kavio/ai/LoopbackEndpoint.h"
#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/common/Preferences.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "LanguageModelSettings");

// All rejections share this domain and code 1 and differ only in the message.
Error badValue(const std::string& message) { return Error("com.kavio.LanguageModelSettings", 1, message); }

}  // namespace

LanguageModelSettings LanguageModelSettings::read(const Preferences& preferences) {
    LanguageModelSettings s;
    if (auto v = preferences.value(kEnabledKey)) {
        if (v->is_boolean()) {
            s.enabled = v->get<bool>();
        } else {
            // A stored value of the wrong type turns AI off explicitly rather than falling back to
            // the default.
            kLog.error("%s is not true or false (%s); AI stays off", kEnabledKey, v->dump().c_str());
            s.enabled = false;
        }
    }
    if (auto v = preferences.value(kEndpointKey)) {
        if (v->is_string()) s.endpoint = v->get<std::string>();
        else kLog.error("%s is not a text; using %s", kEndpointKey, s.endpoint.c_str());
    }
    if (auto v = preferences.value(kModelKey)) {
        if (v->is_string()) s.model = v->get<std::string>();
        else kLog.error("%s is not a text; using the server's first model", kModelKey);
    }
    if (auto v = preferences.value(kRequestTimeoutKey)) {
        // Only finite numbers above 0 replace the default.
        if (v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() > 0)
            s.requestTimeoutSeconds = v->get<double>();
        else kLog.error("%s is not a number of seconds above 0; using %.0f", kRequestTimeoutKey, s.requestTimeoutSeconds);
    }
    return s;
}

bool LanguageModelSettings::isKey(const std::string& key) {
    return key == kEnabledKey || key == kEndpointKey || key == kModelKey || key == kRequestTimeoutKey;
}

nlohmann::json LanguageModelSettings::parseValue(const std::string& key, const std::string& text) {
    if (key == kEnabledKey) {
        if (text == "true") return true;
        if (text == "false") return false;
        throw badValue("aiEnabled must be true or false");
    }
    if (key == kEndpointKey) {
        std::string why;
        // Stores the text as typed, not the normalized endpoint, once it parses.
        if (!LoopbackEndpoint::parse(text, &why)) throw badValue("aiEndpoint: " + why);
        return text;
    }
    if (key == kModelKey) return text;
    if (key == kRequestTimeoutKey) {
        size_t used = 0;
        double seconds = -1;
        try {
            // If stod throws, seconds stays -1 and used stays 0, so the check below rejects the
            // text. used must reach the end of the text, so "30s" is refused.
            seconds = std::stod(text, &used);
        } catch (...) {
        }
        if (used != text.size() || !std::isfinite(seconds) || seconds <= 0)
            throw badValue("aiRequestTimeoutSeconds must be a number of seconds above 0");
        // Whole values are stored as integers: "30" and "30.0" store 30, while "2.5" stays 2.5.
        // The 1e15 limit keeps the cast within int64.
        if (std::trunc(seconds) == seconds && seconds < 1e15) return static_cast<int64_t>(seconds);
        return seconds;
    }
    throw badValue("unknown setting '" + key + "'");
}

nlohmann::json LanguageModelSettings::defaultValue(const std::string& key) {
    LanguageModelSettings d;
    if (key == kEnabledKey) return d.enabled;
    if (key == kEndpointKey) return d.endpoint;
    if (key == kModelKey) return d.model;
    // Reported as an integer, so any fraction of the default is dropped.
    if (key == kRequestTimeoutKey) return static_cast<int64_t>(d.requestTimeoutSeconds);
    // An unknown key has no default and gives null.
    return nullptr;
}

}  // namespace kavio
