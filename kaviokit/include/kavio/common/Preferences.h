#pragma once
// The user's preference store: one JSON object in preferences.json under
// preferencesDirectory(). Every read sees the file as it is now (another
// process may have written it); every write replaces the file atomically.
// Thread-safe.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio {

class Preferences {
public:
    explicit Preferences(std::filesystem::path file);

    // The stored value, or nothing when absent. An unreadable or corrupt
    // file reads as empty (and is logged); it is never overwritten.
    std::optional<nlohmann::json> value(const std::string& key) const;
    // The same for readers that must not guess: nothing only when the key or
    // the whole file is absent; a file that exists but cannot be read or is
    // not a JSON object throws kavio::Error.
    std::optional<nlohmann::json> readValue(const std::string& key) const;
    // Throws kavio::Error when the file exists but cannot be parsed, so a
    // damaged file is not replaced by one holding a single key.
    void set(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);

    const std::filesystem::path& path() const { return file_; }

private:
    nlohmann::json load(bool strict) const;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace kavio
