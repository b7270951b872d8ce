// The kavio command line, run as a user would run it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "kavio/database/SQLite.h"
#include "kavio/storage/StorageManager.h"

using namespace kavio::test;

TEST(Cli, InitInfoAndRepeatInit) {
    TempDir home;
    auto init = runKavio(home, "db init");
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find((home / "kavio.db").string()), std::string::npos);
    EXPECT_NE(init.out.find("v7_text_backlog"), std::string::npos);
    EXPECT_NE(init.out.find("v8_still_captures"), std::string::npos);
    EXPECT_TRUE(fs::exists(home / "kavio.db"));

    auto again = runKavio(home, "db init --json");
    ASSERT_EQ(again.status, 0) << again.err;
    auto j = nlohmann::json::parse(again.out);
    EXPECT_TRUE(j["migrationsApplied"].empty());

    auto info = runKavio(home, "db info --json");
    ASSERT_EQ(info.status, 0) << info.err;
    auto i = nlohmann::json::parse(info.out);
    EXPECT_EQ(i["migrations"].size(), 8u);
    EXPECT_EQ(i["frameCount"], 0);
    EXPECT_EQ(i["chunkCount"], 0);
    EXPECT_EQ(i["totalStorageUsed"], 0);
    EXPECT_GT(i["fileSize"].get<int64_t>(), 0);

    auto check = runKavio(home, "db check");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(runKavio(home, "db vacuum").status, 0);
}

TEST(Cli, DamagedDatabaseIsAReadableErrorAndStaysUntouched) {
    TempDir home;
    std::string garbage(4096, '\x5a');
    writeFile(home / "kavio.db", garbage);
    for (const char* cmd : {"db init", "db info --json", "db check", "cleanup"}) {
        auto r = runKavio(home, cmd);
        EXPECT_NE(r.status, 0) << cmd;
        EXPECT_EQ(r.err, "kavio: Failed to open database: file is not a database (" + (home / "kavio.db").string() + ")\n")
            << cmd;
        EXPECT_TRUE(r.out.empty()) << cmd << ": " << r.out;
    }
    EXPECT_EQ(readFile(home / "kavio.db"), garbage);
}

// A database that opens but whose contents disagree with themselves: an
// index that no longer describes its table.
TEST(Cli, DbCheckOnADamagedDatabaseSaysSoAndExits1) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "db init").status, 0);
    {
        kavio::Database d((home / "kavio.db").string(), kavio::OpenMode::readWrite);
        d.execute("INSERT INTO video_chunks (id, filePath, startTimestamp, endTimestamp, displayId, createdAt) "
                  "VALUES ('A', 'a.mov', 100, 200, 1, 1)");
        d.execute("PRAGMA writable_schema = ON");
        d.execute("UPDATE sqlite_master SET sql = 'CREATE INDEX video_chunks_on_startTimestamp ON "
                  "video_chunks(endTimestamp)' WHERE name = 'video_chunks_on_startTimestamp'");
    }
    auto r = runKavio(home, "db check");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Database integrity check failed: " + (home / "kavio.db").string() + "\n");
}

TEST(Cli, UnwritableHomeIsAReadableError) {
    TempDir dir;
    writeFile(dir / "plainfile", "x");
    auto r = runCommand("KAVIO_HOME='" + (dir / "plainfile/sub").string() + "' '" KAVIO_CLI_PATH "' db init");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kavio: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
}

TEST(Cli, ConfigRoundTripAndValidation) {
    TempDir home;
    EXPECT_EQ(runKavio(home, "config get retentionPeriod").out, "sixMonths\n");
    EXPECT_EQ(runKavio(home, "config get storageCap").out, "50\n");
    ASSERT_EQ(runKavio(home, "config set retentionPeriod forever").status, 0);
    ASSERT_EQ(runKavio(home, "config set storageCap 0").status, 0);
    EXPECT_EQ(runKavio(home, "config get retentionPeriod").out, "forever\n");
    auto j = nlohmann::json::parse(runKavio(home, "config get storageCap --json").out);
    EXPECT_EQ(j["value"], 0);
    EXPECT_EQ(j["isDefault"], false);
    auto prefs = nlohmann::json::parse(readFile(home / "preferences.json"));
    EXPECT_EQ(prefs["storageCap"], 0);
    EXPECT_EQ(prefs["retentionPeriod"], "forever");

    for (const char* bad : {"config set storageCap -3", "config set storageCap lots", "config set retentionPeriod daily",
                            "config set colour blue", "config get colour"}) {
        auto r = runKavio(home, bad);
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_EQ(r.err.rfind("kavio: ", 0), 0u) << bad << ": " << r.err;
    }
    // Rejected values left the file as it was.
    EXPECT_EQ(nlohmann::json::parse(readFile(home / "preferences.json")), prefs);

    // A damaged preferences file is reported, never replaced.
    writeFile(home / "preferences.json", "{not json");
    EXPECT_NE(runKavio(home, "config set storageCap 5").status, 0);
    EXPECT_EQ(readFile(home / "preferences.json"), "{not json");
}

namespace {

// A KAVIO_HOME with an initialised database and segments written through
// the library, as a capture would have left them.
struct CliHome {
    TempDir home;
    CliHome() {
        auto init = runKavio(home, "db init");
        if (init.status != 0) throw std::runtime_error(init.err);
    }
    template <class F>
    void withLibrary(F&& f) {
        kavio::DatabaseManager db(home / "kavio.db");
        db.open();
        kavio::FrameStore frames(db);
        kavio::VideoChunkStore chunks(db);
        kavio::StorageManager storage(home / "Captures", chunks, frames);
        f(storage, chunks, frames);
    }
    // A segment file made by ffmpeg with its row and one frame row.
    kavio::VideoChunk addSegment(int64_t start) {
        kavio::VideoChunk chunk;
        withLibrary([&](kavio::StorageManager& storage, kavio::VideoChunkStore& chunks, kavio::FrameStore& frames) {
            auto file = storage.pathForVideoChunk(kavio::dateFromEpochSeconds(start), 1);
            makeMovie(file);
            chunk = makeChunk(start, start + 60, 1, storage.relativePath(file));
            chunk.fileSize = static_cast<int64_t>(fs::file_size(file));
            chunk.frameCount = 5;
            chunks.insert(chunk);
            frames.insert(makeFrame(chunk.id, start, std::string("segmentword")));
        });
        return chunk;
    }
    bool kept(const kavio::VideoChunk& c) {
        bool kept = false;
        withLibrary([&](kavio::StorageManager& storage, kavio::VideoChunkStore& chunks, kavio::FrameStore& frames) {
            kept = chunks.fetch(c.id) && frames.count(c.id) == 1 && fs::exists(storage.fullPath(c.filePath));
        });
        return kept;
    }
};

}  // namespace

TEST(Cli, UnusableCleanupSettingsAreReportedAndDeleteNothing) {
    const std::string known = " is not one of oneWeek, oneMonth, threeMonths, sixMonths, oneYear, forever";
    struct Case {
        const char* what;
        std::string contents;
        std::string reason;  // after the file's path where it starts with ": "
    };
    const std::vector<Case> cases = {
        {"another spelling", R"({"retentionPeriod": "Forever"})", "retentionPeriod \"Forever\"" + known},
        {"not JSON", R"({"retentionPeriod": "forever")", "Preferences file is not a JSON object: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliHome h;
        auto from2017 = h.addSegment(1500000000);
        const fs::path prefs = h.home / "preferences.json";
        writeFile(prefs, c.contents);
        const std::string reason = c.reason.ends_with(": ") ? c.reason + prefs.string() : c.reason;

        for (const char* cmd : {"cleanup", "cleanup --json"}) {
            SCOPED_TRACE(cmd);
            auto r = runKavio(h.home, cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with("\nkavio: cleanup skipped: " + reason + "\n") ||
                        r.err == "kavio: cleanup skipped: " + reason + "\n")
                << r.err;
            if (!std::string(cmd).ends_with("--json"))
                EXPECT_NE(r.out.find("Skipping retention and storage cap, nothing deleted: " + reason + "\n"),
                          std::string::npos);
            EXPECT_TRUE(h.kept(from2017));
        }
        auto get = runKavio(h.home, "config get retentionPeriod");
        EXPECT_EQ(get.status, 1);
        EXPECT_EQ(get.out, "");
        EXPECT_EQ(get.err.rfind("kavio: " + reason, 0), 0u) << get.err;
        EXPECT_EQ(readFile(prefs), c.contents);
    }
    // Only a missing file means the defaults: six months, so 2017 goes.
    CliHome h;
    auto from2017 = h.addSegment(1500000000);
    auto cleanup = runKavio(h.home, "cleanup");
    EXPECT_EQ(cleanup.status, 0) << cleanup.err;
    EXPECT_NE(cleanup.out.find("Retention cleanup: deleted 1 video segments, 1 files"), std::string::npos);
    EXPECT_FALSE(h.kept(from2017));
}

TEST(Cli, CleanupWithACapAndStrayFilesKeepsEverySegmentThatFits) {
    struct Case {
        const char* what;
        const char* stray;
        std::function<void(const fs::path&)> make;
        const char* line;  // printed by the cleanup
        bool strayRemains;
    };
    const std::vector<Case> cases = {
        {"a segment file without its row", "2025/01/01/1735689600000-9.mov",
         [](const fs::path& p) { allocateFile(p, 1'500'000'000); },
         "Deleted 1 video files without a video segment record (1.5 GB)\n", false},
        {"a 2 GB sparse file", "2025/01/01/1735689600000-9.mov",
         [](const fs::path& p) {
             writeFile(p, "");
             fs::resize_file(p, 2'000'000'000);
         },
         "within cap (1 GB)\n", true},
        {"another kind of file", "2025/01/01/notes.bin", [](const fs::path& p) { allocateFile(p, 1'500'000'000); },
         "Files that are not video segments take 1.5 GB, more than the cap (1 GB): keeping "
         "every video segment\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliHome h;
        const int64_t recent = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() - 86400;
        auto first = h.addSegment(recent);
        auto second = h.addSegment(recent + 300);
        const fs::path stray = h.home / "Captures" / c.stray;
        c.make(stray);
        ASSERT_EQ(runKavio(h.home, "config set storageCap 1").status, 0);

        auto r = runKavio(h.home, "cleanup");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_TRUE(h.kept(first));
        EXPECT_TRUE(h.kept(second));
        EXPECT_EQ(fs::exists(stray), c.strayRemains);
    }
}

TEST(Cli, CleanupAndRepairPrintJsonDocuments) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "db init").status, 0);
    auto cleanup = runKavio(home, "cleanup --json");
    ASSERT_EQ(cleanup.status, 0) << cleanup.err;
    auto c = nlohmann::json::parse(cleanup.out);  // the JSON document alone
    EXPECT_EQ(c["capBytes"], 50000000000LL);

    auto plain = runKavio(home, "cleanup");
    EXPECT_NE(plain.out.find("Starting cleanup..."), std::string::npos);
    EXPECT_NE(plain.out.find("Cleanup complete"), std::string::npos);

    auto repair = runKavio(home, "storage repair --json");
    ASSERT_EQ(repair.status, 0) << repair.err;
    auto r = nlohmann::json::parse(repair.out);
    EXPECT_EQ(r["recovery"]["deletedOrphanCount"], 0);
    EXPECT_EQ(r["unreadableCleanup"]["deletedCount"], 0);

    auto info = nlohmann::json::parse(runKavio(home, "storage info --json").out);
    EXPECT_EQ(info["root"], (home / "Captures").string());
    EXPECT_GT(info["available"].get<int64_t>(), 0);
}

// The subcommands a --help text lists (CLI11's "SUBCOMMANDS:" section).
static std::vector<std::string> listedSubcommands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream in(help);
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        std::string upper = line;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper.rfind("SUBCOMMANDS:", 0) == 0) {
            inSection = true;
            continue;
        }
        if (!inSection) continue;
        if (line.empty() || line[0] != ' ') {
            if (!line.empty()) inSection = false;
            continue;
        }
        std::istringstream words(line);
        std::string name;
        if (words >> name) names.push_back(name);
    }
    return names;
}

TEST(Cli, EveryCommandsHelpShowsAnExample) {
    TempDir home;
    std::vector<std::string> todo = listedSubcommands(runKavio(home, "--help").out);
    ASSERT_GT(todo.size(), 20u);
    std::vector<std::string> without;
    for (size_t i = 0; i < todo.size(); ++i) {
        auto r = runKavio(home, todo[i] + " --help");
        EXPECT_EQ(r.status, 0) << todo[i] << ": " << r.err;
        if (r.out.find("Example: kavio ") == std::string::npos && r.out.find("Examples: kavio ") == std::string::npos)
            without.push_back(todo[i]);
        for (const auto& sub : listedSubcommands(r.out)) todo.push_back(todo[i] + " " + sub);
    }
    EXPECT_EQ(without, std::vector<std::string>{});
}
