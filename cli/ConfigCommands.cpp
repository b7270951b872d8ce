// kavio config get KEY | set KEY VALUE
#include <memory>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/ai/LanguageModelSettings.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/common/Error.h"
#include "kavio/common/Preferences.h"
#include "kavio/services/StorageCleanupService.h"

namespace kavio::cli {
namespace {

using Cleanup = StorageCleanupService;

// Used in every unknown-key message, so it has to match the keys that requireKnownKey and
// parseValue accept.
const char* kKnownKeys =
    "retentionPeriod, storageCap, aiEnabled, aiEndpoint, aiModel, aiRequestTimeoutSeconds, unverifiedBrowserWindows";
constexpr const char* kUnverifiedKey = BrowserVerification::preferenceKey;

// Defaults for keys that requireKnownKey has already let through; any key not matched earlier gets
// the storage-cap default, so this must not be called with an unchecked key.
nlohmann::json defaultValue(const std::string& key) {
    if (LanguageModelSettings::isKey(key)) return LanguageModelSettings::defaultValue(key);
    if (key == kUnverifiedKey) return BrowserVerification::text(BrowserVerification::Policy::skip);
    if (key == kRetentionPeriodKey) return Cleanup::defaultRetentionPeriod;
    return Cleanup::defaultStorageCapGB;
}

// Only settings the product reads are accepted, with values it understands:
// a typo would otherwise be stored and silently ignored.
nlohmann::json parseValue(const std::string& key, const std::string& text) {
    // Only the library parsers are inside the try, so their Error becomes a usage error with exit
    // status 2.
    try {
        if (LanguageModelSettings::isKey(key)) return LanguageModelSettings::parseValue(key, text);
        if (key == kUnverifiedKey) {
            // Called only to validate the text; the raw text is what gets stored.
            BrowserVerification::policy(nlohmann::json(text));  // throws for anything but skip or store
            return text;
        }
    } catch (const Error& e) {
        throw usageError(e.what());  // a value the setting does not take
    }
    if (key == kRetentionPeriodKey) {
        // The value must equal one period name exactly, case included.
        for (const auto& period : Cleanup::retentionPeriods)
            if (text == period.name) return text;
        throw usageError(std::string(kRetentionPeriodKey) + " must be one of " + Cleanup::retentionPeriodNames());
    }
    if (key == kStorageCapKey) {
        size_t used = 0;
        long long gb = -1;
        try {
            // "12" gives 12; "12GB" stops after 2 of 4 characters and "-1" is negative, so both
            // are rejected; "abc" throws, which leaves gb at -1 and is rejected too.
            gb = std::stoll(text, &used);
        } catch (...) {
        }
        if (gb < 0 || used != text.size())
            throw usageError("storageCap must be a whole number of gigabytes (0 = unlimited)");
        return gb;
    }
    throw usageError("unknown setting '" + key + "' (known: " + kKnownKeys + ")");
}

// Only get uses this check; set reaches the same message through the last line of parseValue.
void requireKnownKey(const std::string& key) {
    if (key != kRetentionPeriodKey && key != kStorageCapKey && key != kUnverifiedKey &&
        !LanguageModelSettings::isKey(key))
        throw usageError("unknown setting '" + key + "' (known: " + kKnownKeys + ")");
}

}  // namespace

void addConfigCommands(CLI::App& app) {
    auto* config = app.add_subcommand(
        "config", "Read or change a preference (retentionPeriod, storageCap, aiEnabled, aiEndpoint, aiModel, "
                  "aiRequestTimeoutSeconds, unverifiedBrowserWindows)");
    // config on its own is a usage error: exactly one of get or set must follow.
    config->require_subcommand(1);

    auto key = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);

    auto* get = config->add_subcommand("get", "Print a preference (its default when unset)");
    get->add_option("KEY", *key, "the preference's name")->required();
    get->add_flag("--json", *json, "Print JSON");
    get->callback([key, json] {
        requireKnownKey(*key);
        // A file that cannot be read is reported, not shown as the defaults.
        auto stored = runtime().preferences().readValue(*key);
        if (*key == kRetentionPeriodKey) {
            try {
                // Called only to see whether the stored period can be read; its result is unused.
                Cleanup::retentionDays(stored);
            } catch (const Error& e) {
                // The stored file is at fault, not the command: a failure.
                throw failure(std::string(e.what()) + "; cleanup deletes nothing until it is set again "
                                                      "(kavio config set retentionPeriod VALUE)");
            }
        }
        // An unset key shows its default, and the JSON marks that with isDefault.
        nlohmann::json v = stored ? *stored : defaultValue(*key);
        if (*json) {
            printJson({{"key", *key}, {"value", v}, {"isDefault", !stored}});
            return;
        }
        // Strings print without quotes; any other value prints as JSON, so 20 stays 20 and true
        // stays true.
        std::cout << (v.is_string() ? v.get<std::string>() : v.dump()) << std::endl;
    });

    auto* set = config->add_subcommand("set", "Change a preference");
    set->add_option("KEY", *key, "the preference's name")->required();
    set->add_option("VALUE", *value, "the new value")->required();
    set->callback([key, value] {
        // parseValue runs first, so a rejected key or value leaves the preferences untouched.
        runtime().preferences().set(*key, parseValue(*key, *value));
    });
}

}  // namespace kavio::cli
