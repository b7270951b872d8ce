// kavio doctor: is everything recording depends on in place?
#include <cstdio>

#include "Command.h"
#include "kavio/diagnostics/Doctor.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::cli {

void addDoctorCommands(CLI::App& app) {
    auto json = std::make_shared<bool>(false);
    auto* doctor = app.add_subcommand("doctor", "Check everything recording depends on (exit 1 when a check fails)");
    doctor->add_flag("--json", *json, "Print [{\"check\",\"status\",\"detail\",\"fix\"}]");
    doctor->footer("Example: kavio doctor\n"
                   "Each line is ok, warn, fail or skip (not checked), what was found and, when not ok, what to do.");
    doctor->callback([json] {
        auto results = Doctor(runtime()).run();
        if (*json) {
            printJson(Doctor::toJson(results));
        } else {
            size_t width = 0;
            // The widest check name sets the column, so the detail text lines up.
            for (const auto& r : results) width = std::max(width, r.check.size());
            for (const auto& r : results) {
                // The status fills 6 columns and the name fills width plus 2: with width 10, "ok"
                // gets 4 spaces and a check named "database" gets 4.
                std::string line = std::string(text(r.status)) + std::string(6 - std::string(text(r.status)).size(), ' ') +
                                   r.check + std::string(width + 2 - r.check.size(), ' ') + r.detail;
                // The fix follows an arrow only when the check gives one.
                if (!r.fix.empty()) line += " -> " + r.fix;
                std::cout << line << "\n";
            }
            std::cout << std::flush;
        }
        // Checked after either form of output, so a failed check still prints every result before
        // the exit with 1.
        if (Doctor::anyFailed(results)) throw ExitStatus{1};
    });
}

}  // namespace kavio::cli
