#pragma once
// Shared plumbing of the kavio subcommands: a thin layer over the library.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kavio/common/Date.h"
#include "kavio/common/Error.h"

namespace kavio {
struct SearchResults;
class DatabaseManager;
class Runtime;
}

namespace kavio::cli {

// Exit status a command asks for without an error message.
struct ExitStatus {
    int code;
};

// Errors of the command line itself. A usage error (a word, option or value
// the command does not take) exits with status 2, as usage errors
// conventionally do; a failure exits with 1.
inline constexpr const char* kCliErrorDomain = "com.kavio.cli";
inline Error usageError(const std::string& text) { return Error(kCliErrorDomain, 2, text); }
inline Error failure(const std::string& text) { return Error(kCliErrorDomain, 1, text); }

// A check for a whole-number option: `minimum` or more, said in those words
// (CLI11's own checks print their range to the limit of a double).
inline CLI::Validator atLeast(long long minimum) {
    return CLI::Validator(
        [minimum](std::string& value) -> std::string {
            try {
                size_t used = 0;
                const long long n = std::stoll(value, &used);
                if (used == value.size() && n >= minimum) return {};
            } catch (const std::exception&) {
            }
            return "must be a whole number, " + std::to_string(minimum) + " or more, not " + value;
        },
        "N>=" + std::to_string(minimum));
}

// The same for a number of seconds or hours: above 0, or with `zeroAllowed`
// 0 or more; finite either way.
inline CLI::Validator numberAbove0(bool zeroAllowed = false) {
    return CLI::Validator(
        [zeroAllowed](std::string& value) -> std::string {
            char* end = nullptr;
            const double n = std::strtod(value.c_str(), &end);
            if (!value.empty() && end == value.c_str() + value.size() && std::isfinite(n) &&
                (n > 0 || (zeroAllowed && n == 0)))
                return {};
            return std::string("must be a number ") + (zeroAllowed ? "of 0 or more" : "above 0") + ", not " + value;
        },
        zeroAllowed ? "X>=0" : "X>0");
}

// Prints one JSON document on standard output. Text that is not UTF-8 (a
// window title, say) is printed with U+FFFD instead of failing the command.
inline void printJson(const nlohmann::json& j) {
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// The command line's one Runtime, made from the environment on first use
// ($KAVIO_HOME, the XDG folders, the desktop's capture backend).
Runtime& runtime();

// Opens the history's database; the library's own error text reaches the user.
void openDatabase();
// The id of the frame a person typed (any case, or the unique start of one);
// a usage error naming what is wrong otherwise.
std::string frameIdFrom(const std::string& typed);
// The same for `database`; an error that keeps it from opening names its file.
void openDatabase(DatabaseManager& database);

// WHEN of --from and --to: a local date yyyy-MM-dd, a local date and time
// yyyy-MM-ddTHH:mm[:ss] (T or a space), or seconds since 1970. A date alone
// is the start of that day, or with `endOfDay` its last second. Throws a
// message that names `option`.
Date parseWhen(const std::string& text, bool endOfDay, const char* option);

// Search output shared by kavio search and kavio ask (their JSON is
// searchResultsJson of kavio/web/HistoryJson.h, as the web timeline's).
void printSearchResults(const SearchResults& results);
// Text from the screen with control characters (a title may hold terminal
// escapes) shown as spaces.
std::string printable(const std::string& s);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that the
// threads it starts afterwards inherit the mask and the caller alone takes
// them (sigwait); returns that set. Call before any thread starts.
sigset_t blockStopSignals();

void addDbCommands(CLI::App& app);
void addStorageCommands(CLI::App& app);
void addConfigCommands(CLI::App& app);
void addExclusionCommands(CLI::App& app);
void addOcrCommands(CLI::App& app);
void addRecognizeCommand(CLI::App& app);
void addCaptureCommands(CLI::App& app);
void addPacingCommands(CLI::App& app);
void addSearchCommands(CLI::App& app);
void addVideoCommands(CLI::App& app);
void addRecordCommands(CLI::App& app);
void addAiCommands(CLI::App& app);
// kavio service ..., kavio stills, kavio still
void addServiceCommands(CLI::App& app);
void addAccessibilityCommands(CLI::App& app);
void addDoctorCommands(CLI::App& app);
void addHistoryCommands(CLI::App& app);
void addServeCommands(CLI::App& app);
void addMcpCommands(CLI::App& app);

}  // namespace kavio::cli
