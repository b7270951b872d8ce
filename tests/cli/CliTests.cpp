// The kavio command line, run as a user would run it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "TestMachine.h"
#include "TestSupport.h"
#include "kavio/database/SQLite.h"
#include "kavio/storage/StorageManager.h"

using namespace kavio::test;

// A first init names the database file and the migrations it applied; a second init in JSON mode
// must apply none, and info must then report 9 migrations with every counter at zero but a
// non-empty file.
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
    EXPECT_EQ(i["migrations"].size(), 9u);
    EXPECT_EQ(i["frameCount"], 0);
    EXPECT_EQ(i["chunkCount"], 0);
    EXPECT_EQ(i["totalStorageUsed"], 0);
    EXPECT_GT(i["fileSize"].get<int64_t>(), 0);

    // check prints exactly "ok" and a newline on a healthy database.
    auto check = runKavio(home, "db check");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(runKavio(home, "db vacuum").status, 0);
}

// 4096 copies of one byte make a file that is not an SQLite database. Every command must fail with
// the same single line naming the path, print nothing on standard output, and leave the bytes as
// they were.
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
        // The library connection lives in its own block, so it is closed before the command line
        // opens the file.
        kavio::Database d((home / "kavio.db").string(), kavio::OpenMode::readWrite);
        d.execute("INSERT INTO video_chunks (id, filePath, startTimestamp, endTimestamp, displayId, createdAt) "
                  "VALUES ('A', 'a.mov', 100, 200, 1, 1)");
        // writable_schema lets the test rewrite the stored CREATE INDEX text, so the index on
        // startTimestamp is declared on endTimestamp while its entries still hold start times.
        d.execute("PRAGMA writable_schema = ON");
        d.execute("UPDATE sqlite_master SET sql = 'CREATE INDEX video_chunks_on_startTimestamp ON "
                  "video_chunks(endTimestamp)' WHERE name = 'video_chunks_on_startTimestamp'");
    }
    auto r = runKavio(home, "db check");
    EXPECT_EQ(r.status, 1) << r.err;
    // The failure is reported on standard output with exit status 1, not as an error line.
    EXPECT_EQ(r.out, "Database integrity check failed: " + (home / "kavio.db").string() + "\n");
}

// KAVIO_HOME points below a regular file, so creating the home fails with ENOTDIR. runCommand is
// used so KAVIO_HOME can name that path; KAVIO_CLI_PATH is a string literal joined at compile
// time.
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
    // No preferences file exists yet, so the defaults are reported.
    EXPECT_EQ(runKavio(home, "config get retentionPeriod").out, "sixMonths\n");
    EXPECT_EQ(runKavio(home, "config get storageCap").out, "50\n");
    ASSERT_EQ(runKavio(home, "config set retentionPeriod forever").status, 0);
    ASSERT_EQ(runKavio(home, "config set storageCap 0").status, 0);
    EXPECT_EQ(runKavio(home, "config get retentionPeriod").out, "forever\n");
    // JSON mode reports the value and whether it is the default; a value set to 0 is not the
    // default.
    auto j = nlohmann::json::parse(runKavio(home, "config get storageCap --json").out);
    EXPECT_EQ(j["value"], 0);
    EXPECT_EQ(j["isDefault"], false);
    auto prefs = nlohmann::json::parse(readFile(home / "preferences.json"));
    EXPECT_EQ(prefs["storageCap"], 0);
    EXPECT_EQ(prefs["retentionPeriod"], "forever");

    // Covers a negative cap, a non-number, an unknown period, and an unknown setting for both set
    // and get; each must fail with a "kavio: " line.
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
    // Runs db init through the command line and throws on failure, so no test starts with an
    // uninitialised home.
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
        // The segment covers start to start + 60 s on display 1, in the file the storage manager
        // names for that date. Its single frame row carries "segmentword", which the search tests
        // look for.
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
            // Kept means all three: the chunk row, exactly one frame row, and the file on disk.
            kept = chunks.fetch(c.id) && frames.count(c.id) == 1 && fs::exists(storage.fullPath(c.filePath));
        });
        return kept;
    }
};

}  // namespace

TEST(Cli, UnusableCleanupSettingsAreReportedAndDeleteNothing) {
    // Cases are a value with the wrong capitals and JSON cut short; both must make cleanup exit 1
    // and delete nothing.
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
        // A reason ending in ": " gets the file's path appended, for example "Preferences file is
        // not a JSON object: " followed by the path of preferences.json.
        const std::string reason = c.reason.ends_with(": ") ? c.reason + prefs.string() : c.reason;

        for (const char* cmd : {"cleanup", "cleanup --json"}) {
            SCOPED_TRACE(cmd);
            auto r = runKavio(h.home, cmd);
            EXPECT_EQ(r.status, 1);
            // Other lines may come before the error, so it must be either the last line of
            // standard error or all of it.
            EXPECT_TRUE(r.err.ends_with("\nkavio: cleanup skipped: " + reason + "\n") ||
                        r.err == "kavio: cleanup skipped: " + reason + "\n")
                << r.err;
            // Only plain output is checked for the explanation; JSON mode is checked by status and
            // standard error.
            if (!std::string(cmd).ends_with("--json"))
                EXPECT_NE(r.out.find("Skipping retention and storage cap, nothing deleted: " + reason + "\n"),
                          std::string::npos);
            EXPECT_TRUE(h.kept(from2017));
        }
        // Reading the setting fails the same way, prints nothing on standard output, and leaves
        // the file byte for byte.
        auto get = runKavio(h.home, "config get retentionPeriod");
        EXPECT_EQ(get.status, 1);
        EXPECT_EQ(get.out, "");
        EXPECT_EQ(get.err.rfind("kavio: " + reason, 0), 0u) << get.err;
        EXPECT_EQ(readFile(prefs), c.contents);
    }
    // Only a missing file means the defaults: six months, so 2017 goes.
    CliHome h;
    // A start of 1500000000 seconds is more than six months old, so the default retention deletes
    // the segment and its file.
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
    // The cap is 1 GB. An allocated 1.5 GB .mov with no row is deleted; a 2 GB sparse file is left
    // and cleanup reports the store within cap; a 1.5 GB file of another kind exceeds the cap, but
    // deleting segments would not help, so it and every segment are kept.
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
        // One day ago is well inside the default retention, so only the cap could touch these
        // segments.
        const int64_t recent = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() - 86400;
        auto first = h.addSegment(recent);
        auto second = h.addSegment(recent + 300);
        const fs::path stray = h.home / "Captures" / c.stray;
        c.make(stray);
        // storageCap is in gigabytes, so 1 means the 1 GB the expected lines print.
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
    // Parsing the whole standard output as one document fails if progress text is mixed in.
    // 50000000000 is the default cap of 50 in decimal gigabytes.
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
    // The capture root is the Captures directory inside KAVIO_HOME.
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
    // More than 20 top-level commands must be listed, so a help text that no longer parses fails
    // here rather than passing with nothing checked.
    ASSERT_GT(todo.size(), 20u);
    std::vector<std::string> without;
    for (size_t i = 0; i < todo.size(); ++i) {
        auto r = runKavio(home, todo[i] + " --help");
        EXPECT_EQ(r.status, 0) << todo[i] << ": " << r.err;
        if (r.out.find("Example: kavio ") == std::string::npos && r.out.find("Examples: kavio ") == std::string::npos)
            without.push_back(todo[i]);
        for (const auto& sub : listedSubcommands(r.out)) todo.push_back(todo[i] + " " + sub);
    }
    // Comparing with an empty list makes a failure print the commands whose help has no example.
    EXPECT_EQ(without, std::vector<std::string>{});
}

// Exit status 2 for a command line the program cannot take, 1 for a
// failure; either way one line on standard error and nothing on standard
// output.
struct ExitCase {
    const char* args;
    int status;
    const char* says;  // a part of the error line
};

// Each ExitCase becomes one test of the suite below.
class CliExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CliExitStatus, UsageErrorsExit2AndFailuresExit1WithOneLine) {
    const auto& c = GetParam();
    // The home holds an initialised database, so failures come from the arguments; "frames
    // NOSUCHFRAME" looks up a real, empty table.
    CliHome h;
    auto r = runKavio(h.home, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("kavio: ", 0), 0u) << r.err;
    // Exactly one newline means the error is a single line with nothing else on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << c.args;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliExitStatus,
    ::testing::Values(
        ExitCase{"bogus", 2, "kavio: 'bogus' is not a kavio command; see kavio --help"},
        ExitCase{"bogus --json", 2, "'bogus' is not a kavio command"},
        ExitCase{"db bogus", 2, "kavio: 'bogus' is not a kavio db command; see kavio db --help"},
        ExitCase{"db", 2, "kavio db needs a command: init, info, check, vacuum"},
        ExitCase{"", 2, "kavio needs a command; see kavio --help"},
        ExitCase{"db info --colour", 2, "--colour; see kavio db info --help"},
        ExitCase{"search x --limit 0", 2, "--limit: must be a whole number, 1 or more, not 0; see kavio search --help"},
        ExitCase{"search x --limit -5", 2, "--limit: must be a whole number, 1 or more, not -5"},
        ExitCase{"search x --offset -1", 2, "--offset: must be a whole number, 0 or more, not -1"},
        ExitCase{"search --suggest-apps x --limit 0", 2, "--limit: must be a whole number, 1 or more"},
        ExitCase{"frames --limit 0", 2, "--limit: must be a whole number, 1 or more, not 0; see kavio frames --help"},
        ExitCase{"ask where is it --limit 0", 2, "--limit: must be a whole number, 1 or more, not 0"},
        ExitCase{"summarize --hours 0", 2, "--hours: must be a number above 0, not 0"},
        ExitCase{"idle --threshold -1", 2, "--threshold: must be a number of 0 or more, not -1"},
        ExitCase{"pacing --interval 0", 2, "--interval: must be a number above 0, not 0"},
        ExitCase{"search", 2, "text is required"},
        ExitCase{"search -x", 2, "-x is not an option; text starting with '-' follows '--': kavio search -- -x"},
        ExitCase{"search x --from 2025-02-30", 2, "--from: \"2025-02-30\" is not a date"},
        ExitCase{"search x --hours 18-9", 2, "--hours: \"18-9\" is not a range of hours"},
        ExitCase{"segments --from 2025-03-05 --to 2025-03-01", 2, "--to is earlier than --from"},
        ExitCase{"config set colour blue", 2, "unknown setting 'colour'"},
        ExitCase{"config set storageCap lots", 2, "storageCap must be a whole number of gigabytes"},
        ExitCase{"config set aiEnabled maybe", 2, "aiEnabled must be true or false"},
        ExitCase{"record --codec vp9", 2, "--codec must be h264 or hevc"},
        ExitCase{"record --interval 0", 2, "--interval must be between 1 and 60 seconds"},
        ExitCase{"frame 6F1C2A9E -o frame.gif", 2, "the output file must end in .png, .jpg or .jpeg"},
        ExitCase{"frames NOSUCHFRAME", 2, "no frame with id NOSUCHFRAME"},
        ExitCase{"ask where --with budget", 2, "--with needs --semantic"}));

// Text that starts with '-' is searched after '--', as the usage error
// about it advises; plain words after '--' too.
TEST(Cli, SearchTakesTheTextAfterTwoDashes) {
    // The one segment's frame holds "segmentword", so each form after "--" must find exactly one
    // match.
    CliHome h;
    h.addSegment(1741000000);
    for (const char* args : {"search --json -- segmentword", "search --json -- -segmentword"}) {
        auto r = runKavio(h.home, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["totalCount"], 1) << args;
    }
    // Plain output summarises with shown count, total and pages.
    auto r = runKavio(h.home, "search -- segmentword");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 shown of 1 matches, page 1 of 1"), std::string::npos) << r.out;
}

// An offset past the last match names no page beyond the count.
TEST(Cli, AnOffsetPastTheMatchesSaysSoPlainly) {
    CliHome h;
    // Three segments give three matching frames.
    for (int64_t start : {1741000000, 1741000600, 1741001200}) h.addSegment(start);
    auto past = runKavio(h.home, "search segmentword --offset 100");
    EXPECT_EQ(past.status, 0) << past.err;
    EXPECT_EQ(past.out.rfind("No results past 100; there are 3 matches, ", 0), 0u) << past.out;
    EXPECT_EQ(past.out.find("page"), std::string::npos) << past.out;
    auto last = runKavio(h.home, "search segmentword --offset 2 --limit 2");
    // Offset 2 with limit 2 leaves the third match alone: pages = ceil(3 / 2) = 2, and it is page
    // 2.
    EXPECT_NE(last.out.find("1 shown of 3 matches, page 2 of 2"), std::string::npos) << last.out;
}

// The live status line of `kavio record` on a terminal (script(1) gives it
// one), on an X server of the test's own: the line left after the stop says
// stopped and counts the finished segments, in KB when under a megabyte.
TEST(Cli, RecordsLastStatusLineSaysStoppedWithTheBytesWritten) {
    // Skips unless both script and Xvfb are on PATH.
    if (runCommand("command -v script && command -v Xvfb").status != 0) GTEST_SKIP() << "needs script and Xvfb";
    PrivateXServer x;
    ASSERT_TRUE(x.started());
    TempDir home;
    // script -q quietly runs the command on a pseudo-terminal, -f flushes as it goes, -e returns
    // the command's exit status, and the typescript goes to /dev/null, so r.out is what the
    // terminal showed.
    auto r = runCommand("DISPLAY=" + x.display() + " KAVIO_HOME='" + home.path().string() +
                        "' script -qfec \"'" KAVIO_CLI_PATH "' record --for 4s\" /dev/null");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The terminal's lines: carriage returns and line erasures make them.
    std::string text = r.out;
    // Each carriage-return redraw becomes its own line; a leading ESC [ K erase sequence, 3 bytes,
    // is dropped so the text compares cleanly.
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("\033[K", 0) == 0) line = line.substr(3);
        if (!line.empty()) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty()) << r.out;
    const std::string& lastLine = lines.back();
    EXPECT_TRUE(lastLine.ends_with("  stopped")) << lastLine;
    EXPECT_EQ(lastLine.find("recording"), std::string::npos) << lastLine;
    EXPECT_EQ(lastLine.find("0.0 MB"), std::string::npos) << lastLine;
    // As big as the segments the recording wrote.
    int64_t bytes = 0;
    // Only finished .mov files are counted, and the total must be under a decimal megabyte for the
    // KB form to apply.
    for (const auto& entry : fs::recursive_directory_iterator(home / "Captures"))
        if (entry.is_regular_file() && entry.path().extension() == ".mov") bytes += entry.file_size();
    ASSERT_GT(bytes, 0);
    ASSERT_LT(bytes, 1'000'000);
    // Rounds to the nearest thousand bytes: 123456 gives (123456 + 500) / 1000 = 123, so "  123 KB
    // stopped" is expected.
    EXPECT_NE(lastLine.find("  " + std::to_string((bytes + 500) / 1000) + " KB  stopped"), std::string::npos)
        << lastLine << " (" << bytes << " bytes written)";
}

// `kavio a11y enable` reads the switch back before it says it is on: an
// accessibility bus whose setting cannot be written (dconf, with no dconf
// service on the bus) takes the call and stays off. Each case has a
// session bus of its own without activation, and the bus launcher on it.
struct AccessibilityCase {
    const char* name;
    const char* settings;  // the environment of the bus launcher's settings
    int status;
    const char* says;       // on standard output, or the error line
    const char* readsBack;  // what `kavio a11y status` says afterwards
};

class CliAccessibility : public ::testing::TestWithParam<AccessibilityCase> {};

TEST_P(CliAccessibility, EnableSaysOnOnlyWhenTheSwitchReadsOn) {
    const auto& c = GetParam();
    const char* launcher = "/usr/libexec/at-spi-bus-launcher";
    // Skips without the bus launcher or dbus-run-session.
    if (!fs::exists(launcher) || runCommand("command -v dbus-run-session").status != 0)
        GTEST_SKIP() << "needs at-spi2-core and dbus-run-session (scripts/install-deps)";
    TempDir dir;
    // A session bus that allows every send and name; with no service directory it activates
    // nothing, so only the launcher started below is on it.
    writeFile(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)");
    const std::string kavio = "KAVIO_HOME='" + dir.path().string() + "' '" KAVIO_CLI_PATH "'";
    // The script starts the launcher with the case's settings backend, then polls a11y status up
    // to 300 times, 0.1 s apart. If it never answers, the script exits 77; otherwise it runs
    // enable, saves its status, writes a11y status to "after", and stops the launcher.
    writeFile(dir / "run.sh", std::string("#!/bin/sh\n") + c.settings + " " + launcher +
                                  " --launch-immediately >/dev/null 2>&1 &\n"
                                  "launcher=$!\n"
                                  "up=\n"
                                  "for i in $(seq 300); do " + kavio + " a11y status --json >/dev/null 2>&1 && up=1 && break; sleep 0.1; done\n"
                                  "[ -n \"$up\" ] || { kill $launcher 2>/dev/null; exit 77; }\n" +
                                  kavio + " a11y enable\n"
                                  "status=$?\n" +
                                  kavio + " a11y status >'" + (dir / "after").string() + "' 2>&1\n"
                                  "kill $launcher\n"
                                  "exit $status\n");
    // owner_all includes execute, so dbus-run-session can run the script directly.
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
    // Writing the placeholder gives the run an XDG_CONFIG_HOME inside the temporary directory, so
    // settings stay out of the user's own.
    writeFile(dir / "settings/.keep", "");
    // dbus-run-session starts a private bus with that configuration, runs the script on it, and
    // ends the bus when the script exits.
    auto r = runCommand("cd '" + dir.path().string() + "' && XDG_CONFIG_HOME='" + (dir / "settings").string() +
                        "' dbus-run-session --config-file='" + (dir / "bus.conf").string() + "' -- '" +
                        (dir / "run.sh").string() + "'");
    // On a loaded machine the launcher has been seen to give up before it
    // owned its name; that is the test's bus, not what is tested.
    if (r.status == 77) GTEST_SKIP() << "the accessibility bus launcher did not come up: " << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Success is announced on standard output and failure on standard error; on failure the
    // success sentence must not appear anywhere on standard output.
    const std::string& said = c.status == 0 ? r.out : r.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << r.out << r.err;
    if (c.status != 0) {
        EXPECT_EQ(r.out.find("Accessibility is on"), std::string::npos) << r.out;
    }
    // The status written after enable shows whether the switch really changed.
    EXPECT_NE(readFile(dir / "after").find(c.readsBack), std::string::npos) << readFile(dir / "after");
}

// The last argument names each instance after its case, for example DconfWithoutItsService.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliAccessibility,
    ::testing::Values(
        AccessibilityCase{"KeptInAFile", "GSETTINGS_BACKEND=keyfile", 0, "Accessibility is on.", "Accessibility: on"},
        AccessibilityCase{"DconfWithoutItsService", "GSETTINGS_BACKEND=dconf", 1,
                          "kavio: accessibility did not turn on: the accessibility bus (org.a11y.Bus) took the "
                          "change but still says it is off",
                          "Accessibility: off"}),
    [](const auto& info) { return std::string(info.param.name); });

// Library lines ("[ExclusionManager] Added ...", "[WindowDiscoveryService]
// ...") go to the log, never among a command's output, at the default
// level (no journal here: the log would be standard error).
TEST(Cli, LibraryLogLinesStayOutOfCommandOutputAtTheDefaultLevel) {
    CliHome h;
    // None of these commands need a display; the window and display commands are added only when a
    // private X server started.
    std::vector<std::string> commands = {"exclude app org.example.Notes", "include app org.example.Notes",
                                         "exclude domain bank.example",  "include domain bank.example",
                                         "exclusions",                   "exclusions test --app firefox",
                                         "cleanup",                      "status",
                                         "search segmentword",           "db info"};
    PrivateXServer x;
    const bool withX = x.started();
    if (withX) {
        for (const char* c : {"windows", "frontmost", "displays", "exclusions test"}) commands.push_back(c);
    }
    for (const auto& args : commands) {
        // env -u removes both log variables, so the default level and destination apply.
        auto r = runCommand("env -u KAVIO_LOG_LEVEL -u KAVIO_LOG_STDERR " +
                            (withX ? "DISPLAY=" + x.display() + " " : std::string()) + "KAVIO_HOME='" +
                            h.home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
        for (const std::string* stream : {&r.out, &r.err}) {
            std::istringstream in(*stream);
            for (std::string line; std::getline(in, line);) {
                // A line counts as a log line if it starts with "[" or with a level word followed
                // by " ["; both streams are checked.
                const bool logLine = line.rfind("[", 0) == 0 || line.rfind("info [", 0) == 0 ||
                                     line.rfind("debug [", 0) == 0 || line.rfind("error [", 0) == 0;
                EXPECT_FALSE(logLine) << args << ": " << line;
            }
        }
    }
}
