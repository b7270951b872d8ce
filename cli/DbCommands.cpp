// kavio db init | info | check | vacuum
#include <memory>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/common/ByteCount.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio::cli {

// Each subcommand calls openDatabase(dm) before touching the database, so an error that stops it
// from opening names its file instead of coming from a later query.
void addDbCommands(CLI::App& app) {
    auto* db = app.add_subcommand("db", "The history database");
    db->require_subcommand(1);

    // One --json value serves both init and info.
    auto json = std::make_shared<bool>(false);

    auto* init = db->add_subcommand("init", "Create or migrate the database");
    init->add_flag("--json", *json, "Print JSON");
    init->callback([json] {
        // database() hands back the Runtime's own manager; openDatabase(dm) must run before any of
        // its queries.
        auto& dm = runtime().database();
        openDatabase(dm);
        // Only the migrations run by the open just above, which is why init reports after opening;
        // an empty list means the schema was already current.
        auto applied = dm.migrationsAppliedByLastOpen();
        if (*json) {
            printJson({{"path", dm.databasePath().string()}, {"migrationsApplied", applied}});
            return;
        }
        std::cout << "Database: " << dm.databasePath().string() << "\n";
        if (applied.empty()) {
            std::cout << "Schema is current; no migrations applied\n";
        } else {
            std::cout << "Applied migrations:";
            for (const auto& id : applied) std::cout << " " << id;
            std::cout << "\n";
        }
    });

    auto* info = db->add_subcommand("info", "Show the database's location, size and contents");
    info->add_flag("--json", *json, "Print JSON");
    info->callback([json] {
        auto& dm = runtime().database();
        openDatabase(dm);
        // Unlike init, info lists every applied migration, not just those of this run.
        auto migrations = dm.appliedMigrations();
        int64_t frames = runtime().frameStore().count();
        int64_t chunks = runtime().videoChunkStore().count();
        int64_t stored = runtime().videoChunkStore().totalStorageUsed();
        // Unsigned file size; it is cast to int64_t only for formatByteCount, and the exact byte
        // count is printed as is.
        uint64_t size = dm.databaseFileSize();
        if (*json) {
            printJson({{"path", dm.databasePath().string()},
                       {"fileSize", size},
                       {"migrations", migrations},
                       {"frameCount", frames},
                       {"chunkCount", chunks},
                       {"totalStorageUsed", stored}});
            return;
        }
        std::cout << "Database:        " << dm.databasePath().string() << "\n"
                  << "File size:       " << formatByteCount(static_cast<int64_t>(size)) << " (" << size << " bytes)\n"
                  << "Migrations:      ";
        // Comma-separated, as in a, b, c; nothing follows the label when none are applied.
        for (size_t i = 0; i < migrations.size(); ++i) std::cout << (i ? ", " : "") << migrations[i];
        std::cout << "\n"
                  << "Frames:          " << frames << "\n"
                  << "Video segments:    " << chunks << "\n"
                  << "Video storage:   " << formatByteCount(stored) << " (" << stored << " bytes)\n";
    });

    auto* check = db->add_subcommand("check", "Check the database's integrity (exit 1 when damaged)");
    check->callback([] {
        auto& dm = runtime().database();
        openDatabase(dm);
        // When checkIntegrity returns true, the command prints ok and exits normally.
        if (dm.checkIntegrity()) {
            std::cout << "ok" << std::endl;
            return;
        }
        std::cout << "Database integrity check failed: " << dm.databasePath().string() << std::endl;
        // Exits with status 1 without an error message; the failing path was printed just above.
        throw ExitStatus{1};
    });

    auto* vacuum = db->add_subcommand("vacuum", "Compact the database file");
    vacuum->callback([] {
        auto& dm = runtime().database();
        openDatabase(dm);
        // The size is read before and after vacuum, giving the report its two sides.
        uint64_t before = dm.databaseFileSize();
        dm.vacuum();
        uint64_t after = dm.databaseFileSize();
        std::cout << "Vacuumed " << dm.databasePath().string() << ": " << formatByteCount(static_cast<int64_t>(before))
                  << " -> " << formatByteCount(static_cast<int64_t>(after)) << std::endl;
    });
}

}  // namespace kavio::cli
