// kavio: the command line front end of the Kavio screen history.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"

namespace kavio::cli {

// Adds the database file's path to open and migration errors. Every other error kind, and any
// error when the path is empty, is rethrown unchanged.
void openDatabase(DatabaseManager& database) {
    try {
        database.open();
    } catch (const DatabaseError& e) {
        // Which file: a damaged or read-only one is the user's to mend.
        const auto& path = database.databasePath();
        if (path.empty()) throw;
        const std::string message = e.message() + " (" + path.string() + ")";
        // Only these two kinds are rebuilt with the longer message. Each keeps its kind, so
        // callers' catches still match.
        if (e.kind() == DatabaseError::Kind::failedToOpen) throw DatabaseError::failedToOpen(message);
        if (e.kind() == DatabaseError::Kind::migrationFailed) throw DatabaseError::migrationFailed(message);
        throw;
    }
}

// Opens the process-wide runtime's database; commands call this before any store access.
void openDatabase() { openDatabase(runtime().database()); }

// Turns a typed id or prefix into a full frame id. The checks run in order: a match wins, then
// ambiguity, then a too-short hint, then plain not found.
std::string frameIdFrom(const std::string& typed) {
    auto match = runtime().frameStore().findId(typed);
    if (match.id) return *match.id;
    if (match.ambiguous) throw usageError(typed + " starts more than one frame id; type more of it");
    // A short string that matched nothing gets a hint with the minimum prefix length.
    if (typed.size() < FrameStore::kShortestIdPrefix)
        throw usageError("no frame with id " + typed + " (type at least " +
                         std::to_string(FrameStore::kShortestIdPrefix) + " characters of an id)");
    throw usageError("no frame with id " + typed);
}

// The first call builds the runtime from the environment. Later calls return the same object, so
// later environment changes are not seen.
Runtime& runtime() {
    // Never destroyed: threads of its parts may still run as the process exits.
    static Runtime* made = new Runtime(RuntimeOptions::fromEnvironment());
    return *made;
}

namespace {

// One example for every command's --help, by the command's path; a
// command that sets its own footer keeps it.
const std::map<std::string, std::string> kExamples = {
    {"db", "kavio db info"},
    {"db init", "kavio db init"},
    {"db info", "kavio db info --json"},
    {"db check", "kavio db check"},
    {"db vacuum", "kavio db vacuum"},
    {"storage", "kavio storage info"},
    {"storage info", "kavio storage info"},
    {"storage repair", "kavio storage repair"},
    {"cleanup", "kavio cleanup"},
    {"config", "kavio config set storageCap 20"},
    {"config get", "kavio config get retentionPeriod"},
    {"config set", "kavio config set retentionPeriod oneMonth"},
    {"exclude", "kavio exclude app keepassxc"},
    {"exclude app", "kavio exclude app keepassxc"},
    {"exclude domain", "kavio exclude domain bank.example"},
    {"include", "kavio include domain bank.example"},
    {"include app", "kavio include app org.mozilla.firefox"},
    {"include domain", "kavio include domain bank.example"},
    {"exclusions", "kavio exclusions --json"},
    {"exclusions test", "kavio exclusions test --app org.mozilla.firefox --title 'Private Browsing'"},
    {"ocr", "kavio ocr screenshot.png"},
    {"recognize", "kavio recognize"},
    {"displays", "kavio displays"},
    {"windows", "kavio windows --json"},
    {"frontmost", "kavio frontmost"},
    {"snapshot", "kavio snapshot -o screen.png"},
    {"power", "kavio power"},
    {"thermal", "kavio thermal"},
    {"idle", "kavio idle --threshold 120"},
    {"pacing", "kavio pacing --watch"},
    {"index", "kavio index rebuild"},
    {"index rebuild", "kavio index rebuild"},
    {"segments", "kavio segments --from 2025-03-01"},
    {"frame", "kavio frame 6F1C2A9E-0B7D-4C1E-9A3F-2D4B5E6F7A8B -o frame.png"},
    {"import", "kavio import --display 1 shot1.png shot2.png"},
    {"ai", "kavio ai status"},
    {"ai status", "kavio ai status --json"},
    {"ask", "kavio ask the budget sheet I had open yesterday afternoon"},
    {"summarize", "kavio summarize --day 2025-03-04"},
    {"categorize", "kavio categorize --from 2025-03-01"},
    {"frames", "kavio frames --from 2025-03-04 --json"},
    {"status", "kavio status --json"},
    {"serve", "kavio serve --open"},
    {"mcp", "kavio mcp   (started by an AI client; see the README)"},
    {"a11y", "kavio a11y status"},
    {"a11y status", "kavio a11y status --json"},
    {"a11y enable", "kavio a11y enable"},
    {"a11y disable", "kavio a11y disable"},
    {"service", "kavio service status"},
    {"service start", "kavio service start --json"},
    {"service stop", "kavio service stop"},
    {"service pause", "kavio service pause"},
    {"service resume", "kavio service resume"},
    {"service status", "kavio service status --json"},
    {"service interval", "kavio service interval 5"},
    {"stills", "kavio stills --from 2025-03-04 --app Firefox --json"},
    {"still", "kavio still 6F1C2A9E-0B7D-4C1E-9A3F-2D4B5E6F7A8B -o still.png"},
};

// "kavio db" for the command the words named last (`kavio db bogus`).
std::string commandPath(const CLI::App* command) {
    // Walks from the command up to the root, putting each name in front. For `db` under the root
    // app named kavio, this gives "kavio db".
    std::string path;
    for (; command; command = command->get_parent()) path = command->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// One line for a command line CLI11 could not take, naming the command whose
// help would have told the right words.
std::string usageLine(CLI::App& app, const CLI::ParseError& e) {
    CLI::App* command = &app;
    // Descends along the first parsed subcommand at each level, ending at the deepest command the
    // words reached.
    for (auto parsed = command->get_subcommands(); !parsed.empty(); parsed = command->get_subcommands())
        command = parsed.front();
    const std::string path = commandPath(command);
    const std::string help = "; see " + path + " --help";
    // The parse stopped at a command that needs a subcommand but got none.
    if (command->get_require_subcommand_min() > 0 && command->get_subcommands().empty()) {
        for (const std::string& word : command->remaining())
            if (word != "--" && !word.starts_with("-")) return "'" + word + "' is not a " + path + " command" + help;
        // A bare `kavio` with no words gets a short message without the list of commands.
        if (command == &app) return path + " needs a command" + help;
        std::string names;
        // With a filter, get_subcommands returns all registered subcommands, not only parsed ones.
        // Those in an empty group, such as chunks, are left out of the list.
        for (const CLI::App* sub : command->get_subcommands([](CLI::App* s) { return !s->get_group().empty(); }))
            names += (names.empty() ? "" : ", ") + sub->get_name();
        return path + " needs a command: " + names + help;
    }
    // Any other parse error keeps CLI11's own message, with the help hint added.
    return e.what() + help;
}

void addExamples(CLI::App& app, const std::string& path) {
    // The always-true filter makes get_subcommands list every registered subcommand, parsed or
    // not.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        // The key has no "kavio" prefix, for example "storage info", matching kExamples.
        const std::string name = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        if (sub->get_footer().empty())
            if (auto it = kExamples.find(name); it != kExamples.end()) sub->footer("Example: " + it->second);
        // Recursion reaches nested commands such as "service status".
        addExamples(*sub, name);
    }
}

}  // namespace

}  // namespace kavio::cli

int main(int argc, char** argv) {
    CLI::App app{"Kavio: a searchable history of your screen, kept on this machine.", "kavio"};
    // A bare `kavio` is a parse error, reported by usageLine.
    app.require_subcommand(1);
    app.set_version_flag("--version", "kavio 0.1.0");
    kavio::cli::addDbCommands(app);
    kavio::cli::addStorageCommands(app);
    kavio::cli::addConfigCommands(app);
    kavio::cli::addExclusionCommands(app);
    kavio::cli::addOcrCommands(app);
    kavio::cli::addRecognizeCommand(app);
    kavio::cli::addCaptureCommands(app);
    kavio::cli::addPacingCommands(app);
    kavio::cli::addSearchCommands(app);
    kavio::cli::addVideoCommands(app);
    kavio::cli::addRecordCommands(app);
    kavio::cli::addAiCommands(app);
    kavio::cli::addServiceCommands(app);
    kavio::cli::addAccessibilityCommands(app);
    kavio::cli::addDoctorCommands(app);
    kavio::cli::addHistoryCommands(app);
    kavio::cli::addServeCommands(app);
    kavio::cli::addMcpCommands(app);
    // Runs after every command is registered, so each one can receive its example footer.
    kavio::cli::addExamples(app, "");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end the parse this way too.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "kavio: " << kavio::cli::usageLine(app, e) << std::endl;
        // Command lines CLI11 rejects exit with status 2.
        return 2;
    } catch (const kavio::cli::ExitStatus& s) {
        // A command may end the process with its own status by throwing ExitStatus.
        return s.code;
    } catch (const kavio::Error& e) {
        std::cerr << "kavio: " << e.what() << std::endl;
        // Only code 2 in the CLI's error domain counts as a usage error; every other library error
        // exits with 1.
        return e.domain() == kavio::cli::kCliErrorDomain && e.code() == 2 ? 2 : 1;
    } catch (const std::invalid_argument& e) {
        // The library's word for a value it cannot take (a date, hours, a domain).
        std::cerr << "kavio: " << e.what() << std::endl;
        return 2;
    } catch (const std::filesystem::filesystem_error& e) {
        // The message names the failing path, taken from the first path of the error.
        std::cerr << "kavio: " << e.code().message() << ": " << e.path1().string() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kavio: " << e.what() << std::endl;
        return 1;
    }
    // Reached only when the chosen command's callback returns normally.
    return 0;
}
