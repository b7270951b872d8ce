#pragma once
// The user's language-model preferences: whether AI features may run at
// all, the model server's address, which model to ask for and how long to
// wait for an answer. Read from the preference store on every use, so a
// change (kavio config set) holds for the next request. Plain value.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio {

class Preferences;

struct LanguageModelSettings {
    static constexpr const char* kEnabledKey = "aiEnabled";
    static constexpr const char* kEndpointKey = "aiEndpoint";
    static constexpr const char* kModelKey = "aiModel";
    static constexpr const char* kRequestTimeoutKey = "aiRequestTimeoutSeconds";

    bool enabled = true;
    std::string endpoint = "http://127.0.0.1:8080";
    std::string model;                    // empty: the first model the server lists
    double requestTimeoutSeconds = 600;   // one whole request, answer included

    // The stored settings; absent keys keep their defaults. A stored value
    // of the wrong type is logged and read as its default, except aiEnabled,
    // which then reads as false: a damaged switch must not turn AI on.
    static LanguageModelSettings read(const Preferences& preferences);

    // For the command line: true when `key` is one of the four keys above.
    static bool isKey(const std::string& key);
    // The stored form of a typed value ("true"/"false", a URL that must be a
    // loopback address, any model name, a number of seconds > 0). Throws
    // kavio::Error with a message naming the key when the text does not fit.
    static nlohmann::json parseValue(const std::string& key, const std::string& text);
    static nlohmann::json defaultValue(const std::string& key);
};

}  // namespace kavio
