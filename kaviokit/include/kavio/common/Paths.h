#pragma once
// Where Kavio keeps its files, and the private-file helpers every writer uses.
// The history is private: directories Kavio creates are 0700, files 0600,
// whatever the process umask.

#include <filesystem>
#include <string_view>

namespace kavio {

namespace fs = std::filesystem;

// $KAVIO_HOME, else $XDG_DATA_HOME/Kavio, else ~/.local/share/Kavio.
// Throws kavio::Error when no home directory can be found.
fs::path applicationSupportDirectory();
// $KAVIO_HOME, else $XDG_CONFIG_HOME/Kavio, else ~/.config/Kavio.
fs::path preferencesDirectory();

// Creates `dir` and missing parents with mode 0700. Existing directories are
// left as they are. Throws fs::filesystem_error.
void createPrivateDirectories(const fs::path& dir);

// Writes `data` under a hidden temporary name in the same directory, syncs it
// and renames it over `path`; the file ends up 0600. With `replaceExisting`
// false an existing file at `path` stays and the write fails (file_exists).
// Throws fs::filesystem_error.
void writeFileAtomically(const fs::path& path, std::string_view data, bool replaceExisting = true);

// Makes renames and removals inside `dir` durable (fsync of the directory).
// Best effort: a directory that cannot be opened is skipped.
void syncDirectory(const fs::path& dir);

}  // namespace kavio
