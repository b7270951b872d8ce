#pragma once
// Reading sysfs attribute files. The root is /sys unless KAVIO_SYSFS_ROOT
// names another tree laid out the same way (tests, odd machines).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavio::sysfs {

std::filesystem::path defaultRoot();

// The attribute's first line without surrounding blanks; absent when the
// file is missing or unreadable (some attributes fail with EIO or ENODATA).
std::optional<std::string> readAttribute(const std::filesystem::path& file);
// The attribute as a whole decimal integer; absent when it is not one.
std::optional<int64_t> readInteger(const std::filesystem::path& file);
// The entries of a class directory (e.g. <root>/class/power_supply), sorted
// by name; empty when the directory is missing.
std::vector<std::filesystem::path> listClass(const std::filesystem::path& root, const std::string& className);

}  // namespace kavio::sysfs
