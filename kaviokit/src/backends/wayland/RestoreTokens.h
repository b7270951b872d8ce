#pragma once
// The portal's restore tokens, one per output name, in a JSON file only
// its owner may read (0600): a token lets a later session of that output
// skip the chooser. Every Start gives a new token, which replaces the old
// one at once (written to a private temporary file, then renamed).
//
// Thread-safety: none; the source calls it under its own lock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kavio::wayland {

class RestoreTokens {
public:
    explicit RestoreTokens(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> token(const std::string& output);
    // Stores (or, with an empty token, forgets) the output's token. Throws
    // std::runtime_error when the file cannot be written.
    void replace(const std::string& output, const std::string& token);
    size_t count();
    const std::filesystem::path& file() const { return file_; }

private:
    std::map<std::string, std::string> load();
    std::filesystem::path file_;
};

}  // namespace kavio::wayland
