// kavio: the command line front end of the Kavio screen history.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "Command.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"

namespace kavio::cli {

namespace {
void toStderr(const std::string& line) { std::cerr << line << std::endl; }
}  // namespace

void useJsonOutput(bool json) { setPrintSink(json ? &toStderr : nullptr); }

void openDatabase() { DatabaseManager::shared().open(); }

}  // namespace kavio::cli

int main(int argc, char** argv) {
    CLI::App app{"Kavio: a searchable history of your screen, kept on this machine.", "kavio"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kavio 0.1.0");
    kavio::cli::addDbCommands(app);
    kavio::cli::addStorageCommands(app);
    kavio::cli::addConfigCommands(app);
    kavio::cli::addExclusionCommands(app);
    kavio::cli::addOcrCommands(app);
    kavio::cli::addCaptureCommands(app);
    kavio::cli::addPacingCommands(app);
    kavio::cli::addSearchCommands(app);
    kavio::cli::addVideoCommands(app);
    kavio::cli::addRecordCommands(app);
    kavio::cli::addAiCommands(app);
    kavio::cli::addServiceCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const kavio::cli::ExitStatus& s) {
        return s.code;
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "kavio: " << e.code().message() << ": " << e.path1().string() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kavio: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
