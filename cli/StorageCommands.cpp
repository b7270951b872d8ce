// kavio storage info | repair, kavio cleanup
#include <algorithm>
#include <memory>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Error.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"

namespace kavio::cli {

void addStorageCommands(CLI::App& app) {
    // One bool backs --json on all three commands. The callbacks copy the shared pointer, so the
    // bool outlives this function.
    auto json = std::make_shared<bool>(false);

    auto* storage = app.add_subcommand("storage", "The video segment files");
    // A bare `kavio storage` fails the parse; exactly one of info or repair must follow.
    storage->require_subcommand(1);

    auto* info = storage->add_subcommand("info", "Show the storage root, space used and space free");
    info->add_flag("--json", *json, "Print JSON");
    info->callback([json] {
        // info never calls openDatabase, unlike repair and cleanup.
        auto& sm = runtime().storage();
        uint64_t used = sm.calculateStorageUsage();
        uint64_t free = sm.availableDiskSpace();
        if (*json) {
            printJson({{"root", sm.storageBaseURL().string()}, {"usage", used}, {"available", free}});
            return;
        }
        // The unsigned counts are cast to int64_t for formatByteCount.
        std::cout << "Storage root: " << sm.storageBaseURL().string() << "\n"
                  << "Used:         " << formatByteCount(static_cast<int64_t>(used)) << "\n"
                  << "Available:    " << formatByteCount(static_cast<int64_t>(free)) << "\n";
    });

    auto* repair = storage->add_subcommand("repair", "Repair after a crash and remove unreadable segments");
    repair->add_flag("--json", *json, "Print JSON");
    repair->callback([json] {
        // The database is opened before either storage pass runs.
        openDatabase();
        auto& sm = runtime().storage();
        // Crash recovery runs first, then the unreadable-segment pass. Both results are kept so
        // the text output can drop repeated leftAlone entries.
        auto rec = sm.recoverIncompleteVideoChunks();
        auto clean = sm.cleanupUnreadableVideoChunks();
        if (*json) {
            printJson({{"recovery",
                        {{"recoveredCount", rec.recoveredCount},
                         {"deletedOrphanCount", rec.deletedOrphanCount},
                         {"failedCount", rec.failedCount},
                         {"leftAlone", rec.leftAlone}}},
                       {"unreadableCleanup",
                        {{"deletedCount", clean.deletedCount},
                         {"deletedFrameCount", clean.deletedFrameCount},
                         {"leftAlone", clean.leftAlone}}}});
            return;
        }
        std::cout << "Crash repair: " << rec.recoveredCount << " recovered, " << rec.deletedOrphanCount
                  << " leftovers deleted, " << rec.failedCount << " failed\n";
        // Every recovery leftover is printed. The cleanup leftovers below are printed only if
        // recovery did not already name them.
        for (const auto& what : rec.leftAlone) std::cout << "Left alone: " << what << "\n";
        std::cout << "Unreadable segments: " << clean.deletedCount << " deleted with " << clean.deletedFrameCount
                  << " frames\n";
        // The second pass meets the same rows; each is named once.
        for (const auto& what : clean.leftAlone)
            if (std::find(rec.leftAlone.begin(), rec.leftAlone.end(), what) == rec.leftAlone.end())
                std::cout << "Left alone: " << what << "\n";
    });

    auto* cleanup = app.add_subcommand("cleanup", "Apply the retention period and the storage cap once");
    cleanup->add_flag("--json", *json, "Print JSON");
    cleanup->callback([json] {
        openDatabase();
        // The retention and cap results, notes, settings error and other error all come back in
        // one result value.
        auto r = runtime().cleanupService().performCleanup();
        // Settings that cannot be used are the user's to fix: the command fails.
        auto failIfUnusable = [&] {
            // The error's code is 1, so main exits with status 1, not the usage status 2.
            if (r.settingsError) throw Error("com.kavio.cli", 1, "cleanup skipped: " + *r.settingsError);
        };
        if (!*json) {
            for (const auto& line : r.notes) std::cout << line << "\n";
            // The notes are flushed to stdout before the settings error is written to stderr.
            std::cout.flush();
            // With no JSON requested, the notes are printed and then the unusable-settings check
            // may still throw.
            return failIfUnusable();
        }
        nlohmann::json j = {{"retentionSkipped", r.retentionSkipped},
                            {"retentionDeletedChunks", r.retentionDeletedChunks},
                            {"retentionDeletedFiles", r.retentionDeletedFiles},
                            {"capSkipped", r.capSkipped},
                            {"capBytes", r.capBytes},
                            {"usageBefore", r.usageBefore},
                            {"usageAfter", r.usageAfter},
                            {"capDeletedChunks", r.capDeletedChunks},
                            {"strayFilesDeleted", r.strayFilesDeleted}};
        // The cutoff is written in epoch seconds, or as JSON null when absent. error on the next
        // line follows the same rule.
        j["cutoff"] = r.cutoff ? nlohmann::json(epochSeconds(*r.cutoff)) : nlohmann::json();
        j["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json();
        printJson(j);
        // The JSON is printed even when settings are unusable; the failure is raised only
        // afterwards.
        failIfUnusable();
    });
}

}  // namespace kavio::cli
