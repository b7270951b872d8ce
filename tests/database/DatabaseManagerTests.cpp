// The database file: opening, the migrated schema, legacy upgrades, damaged
// files, transactions and concurrency.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "database/Migrations.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/common/NotificationCenter.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// The order every test here expects: comparisons go through std::vector, so a new migration must
// be appended here in the order the manager applies it, or the fresh-open, upgrade and
// failed-migration tests all fail.
const std::vector<std::string> kAllMigrations = {"v1_initial",        "v2_extracted_text", "v3_activity_category",
                                                 "v4_window_capture", "v5_video_chunks",   "v6_visible_windows",
                                                 "v7_text_backlog",   "v8_still_captures", "v9_still_text"};

// Returns the names from sqlite_master of one object type as a set, so order is ignored; the NOT
// LIKE filter drops SQLite's own objects, such as automatic indexes, so only objects the
// migrations created are counted.
std::set<std::string> objects(DatabaseManager& db, const std::string& type) {
    return db.read([&](Database& d) {
        // The statement is cached on the connection and reused by every call, so the reset below
        // is what lets the next call bind a new type; SQLite requires a reset before a stepped
        // statement can be run again.
        auto& st = d.cached("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
        st.bindAll(type);
        std::set<std::string> names;
        while (st.step()) names.insert(st.columnText(0));
        st.reset();
        return names;
    });
}

struct ColumnInfo {
    std::string type;
    bool notNull;
    std::optional<std::string> dflt;
    bool pk;
    bool operator==(const ColumnInfo&) const = default;
};

// Keyed by column name, so a std::map comparison checks each column's type, nullability, default
// and key flag but not the order of the columns; schemaOf below is the check that keeps order.
std::map<std::string, ColumnInfo> columns(DatabaseManager& db, const std::string& table) {
    return db.read([&](Database& d) {
        // A fresh Statement rather than a cached one, because the SQL text changes with the table
        // name.
        Statement st(d.handle(), "PRAGMA table_info(" + table + ")");
        std::map<std::string, ColumnInfo> out;
        while (st.step()) {
            auto r = st.row();
            out[r.text("name")] = {r.text("type"), r.int64("notnull") != 0, r.optionalText("dflt_value"),
                                   r.int64("pk") != 0};
        }
        return out;
    });
}

// name -> (columns, unique)
std::map<std::string, std::pair<std::vector<std::string>, bool>> indexes(DatabaseManager& db, const std::string& table) {
    return db.read([&](Database& d) {
        std::map<std::string, std::pair<std::vector<std::string>, bool>> out;
        Statement list(d.handle(), "PRAGMA index_list(" + table + ")");
        while (list.step()) {
            auto r = list.row();
            std::string name = r.text("name");
            // Only indexes written as CREATE INDEX are kept, so the expected maps name exactly the
            // indexes the migrations create, and a key or UNIQUE constraint adds nothing to them.
            if (r.text("origin") != "c") continue;  // implicit primary-key and unique indexes
            Statement info(d.handle(), "PRAGMA index_info(\"" + name + "\")");
            std::vector<std::string> cols;
            while (info.step()) cols.push_back(info.row().text("name"));
            // index_info yields the columns in their order within the index, so a two-column index
            // with its columns swapped compares unequal.
            out[name] = {cols, r.int64("unique") != 0};
        }
        return out;
    });
}

// Writes the legacy schema by hand instead of running the migrations, with two capture rows and
// one exclusion row, so an upgrade starts from a file that already holds data; the upgrade tests
// expect the captures gone and the exclusion kept.
void createV4Database(const fs::path& path) {
    // The still-image design's schema as it stood at v4, with rows.
    std::string sql =
        "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
        "INSERT INTO schema_migrations VALUES ('v1_initial'),('v2_extracted_text'),('v3_activity_category'),"
        "('v4_window_capture');"
        "CREATE TABLE captures (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, appName TEXT, windowTitle TEXT, "
        "url TEXT, displayId INTEGER, filePath TEXT NOT NULL, width INTEGER, height INTEGER, fileSize INTEGER, "
        "ocrProcessed BOOLEAN NOT NULL DEFAULT 0, createdAt INTEGER NOT NULL, extractedText TEXT, "
        "activityCategory TEXT, windowId INTEGER, windowFrame TEXT, isFrontmostWindow BOOLEAN DEFAULT 0, "
        "captureSessionId TEXT);"
        "CREATE INDEX captures_on_timestamp ON captures(timestamp);"
        "CREATE VIRTUAL TABLE captures_fts USING fts5(extractedText, appName, windowTitle, url, "
        "content='captures', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');"
        "CREATE TRIGGER captures_ai AFTER INSERT ON captures BEGIN INSERT INTO captures_fts(rowid, extractedText, "
        "appName, windowTitle, url) VALUES (NEW.rowid, COALESCE(NEW.extractedText, ''), NEW.appName, "
        "NEW.windowTitle, NEW.url); END;"
        "CREATE TABLE exclusions (id TEXT PRIMARY KEY, type TEXT NOT NULL, value TEXT NOT NULL, createdAt INTEGER "
        "NOT NULL);"
        "CREATE INDEX idx_exclusions_type_value ON exclusions(type, value);"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO captures (id, timestamp, appName, filePath, createdAt, extractedText) VALUES "
        "('A', 1, 'Safari', 'a.heic', 1, 'hello'), ('B', 2, 'Mail', 'b.heic', 2, 'world');"
        "INSERT INTO exclusions VALUES ('E', 'app', 'com.example', 1);";
    // readWrite creates the missing file, as the other tests in this file also rely on.
    Database db(path.string(), OpenMode::readWrite);
    db.execute(sql);
}

}  // namespace

// A fresh open must create the missing directories, run all nine migrations, leave the file and
// its directory owner-only, and post the ready notification through the main executor instead of
// from inside open().
TEST(DatabaseManager, FreshOpenCreatesPrivateFileRunsEveryMigrationAndPostsReady) {
    TempDir dir;
    fs::path dbPath = dir / "nested/Kavio/kavio.db";
    MainExecutor main;
    NotificationCenter center(main);
    DatabaseManager db(dbPath, &center);
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.databaseFileSize(), 0u);

    // The observer is added and the executor drained before open(), so anything already queued is
    // delivered and then wiped by the reset; the count after open() then holds only the
    // notification open() posts.
    int ready = 0;
    auto token = center.addObserver(kDatabaseReadyNotification, [&](auto&) { ++ready; });
    main.poll();
    ready = 0;

    // With a umask of 0 nothing is masked off, so the 0600 and 0700 checks below pass only if the
    // manager sets the modes itself; the old umask is restored right after so later tests run as
    // before.
    mode_t old = ::umask(0);  // the history stays private whatever the umask
    db.open();
    ::umask(old);
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.migrationsAppliedByLastOpen(), kAllMigrations);
    EXPECT_EQ(db.appliedMigrations(), kAllMigrations);
    EXPECT_EQ(ready, 0) << "posted on the main executor, not inline";
    main.poll();
    EXPECT_EQ(ready, 1);

    struct stat st {};
    ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits from st_mode, leaving only the permission bits to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dbPath.parent_path().c_str(), &st), 0);
    // Only the immediate parent directory is checked, not the nested ones above it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_GT(db.databaseFileSize(), 0u);

    // A second open does nothing, a reopen after close migrates nothing.
    db.open();
    // The second open() above came while already open; closing and reopening checks that an
    // existing, fully migrated file applies nothing.
    db.close();
    EXPECT_FALSE(db.isOpen());
    db.open();
    // migrationsAppliedByLastOpen reports only what the latest open() ran, while appliedMigrations
    // still lists all nine recorded in the file.
    EXPECT_TRUE(db.migrationsAppliedByLastOpen().empty());
    EXPECT_EQ(db.appliedMigrations(), kAllMigrations);
    // Delivers the reopen's ready notification before the observer goes, so nothing fires into the
    // dead lambda's captured counter later.
    main.poll();
    center.removeObserver(token);

    // WAL mode is what the reader tests below depend on to read during an open write.
    auto mode = db.read([](Database& d) { return d.scalarText("PRAGMA journal_mode"); });
    EXPECT_EQ(mode, "wal");
    // foreign_keys is a per-connection setting in SQLite, so 1 here shows that the connection the
    // read ran on has it turned on.
    auto fk = db.read([](Database& d) { return d.scalarInt64("PRAGMA foreign_keys"); });
    EXPECT_EQ(fk, 1);
    EXPECT_TRUE(db.checkIntegrity());
}

// Pins the complete schema so an added, dropped or changed object fails here. FTS5 keeps its index
// in the _data, _idx, _docsize and _config shadow tables, which list as ordinary tables; since
// both FTS tables use content=, they have no _content table.
TEST(DatabaseManager, SchemaHasExactlyTheTablesColumnsIndexesAndTriggers) {
    TestDatabase t;
    auto& db = *t.manager;
    std::set<std::string> tables = objects(db, "table");
    std::set<std::string> expectedTables = {"schema_migrations", "video_chunks", "frames", "frames_fts",
                                            "frames_fts_data",   "frames_fts_idx", "frames_fts_docsize",
                                            "frames_fts_config", "exclusions",   "settings",
                                            "text_backlog",      "stills",
                                            "stills_fts",        "stills_fts_data", "stills_fts_idx",
                                            "stills_fts_docsize", "stills_fts_config"};
    EXPECT_EQ(tables, expectedTables);
    // Insert, delete and update triggers on frames and stills; an external-content FTS table is
    // only kept in step with its table by such triggers.
    EXPECT_EQ(objects(db, "trigger"), (std::set<std::string>{"frames_ai", "frames_ad", "frames_au", "stills_ai", "stills_ad",
                                                               "stills_au"}));

    using C = ColumnInfo;
    const std::optional<std::string> none;
    // id is the only key column, and its notNull is false because SQLite does not make a
    // non-integer PRIMARY KEY NOT NULL by itself.
    std::map<std::string, ColumnInfo> chunkCols = {
        {"id", C{"TEXT", false, none, true}},
        {"filePath", C{"TEXT", true, none, false}},
        {"startTimestamp", C{"INTEGER", true, none, false}},
        {"endTimestamp", C{"INTEGER", true, none, false}},
        {"displayId", C{"INTEGER", true, none, false}},
        {"fileSize", C{"INTEGER", true, "0", false}},
        {"frameCount", C{"INTEGER", true, "0", false}},
        {"createdAt", C{"INTEGER", true, none, false}},
    };
    EXPECT_EQ(columns(db, "video_chunks"), chunkCols);
    std::map<std::string, ColumnInfo> frameCols = {
        {"id", C{"TEXT", false, none, true}},
        {"videoChunkId", C{"TEXT", true, none, false}},
        {"timestampOffsetMs", C{"INTEGER", true, none, false}},
        {"timestamp", C{"INTEGER", true, none, false}},
        {"appName", C{"TEXT", false, none, false}},
        {"windowTitle", C{"TEXT", false, none, false}},
        {"url", C{"TEXT", false, none, false}},
        {"displayId", C{"INTEGER", true, none, false}},
        {"width", C{"INTEGER", true, none, false}},
        {"height", C{"INTEGER", true, none, false}},
        {"extractedText", C{"TEXT", false, none, false}},
        {"activityCategory", C{"TEXT", false, none, false}},
        {"windowId", C{"INTEGER", false, none, false}},
        {"windowFrame", C{"TEXT", false, none, false}},
        {"isFrontmostWindow", C{"BOOLEAN", true, "0", false}},
        {"visibleWindows", C{"TEXT", false, none, false}},
        {"createdAt", C{"INTEGER", true, none, false}},
    };
    EXPECT_EQ(columns(db, "frames"), frameCols);

    using I = std::pair<std::vector<std::string>, bool>;
    // Both the single startTimestamp index and the two-column time-range index are expected, so
    // removing either fails this check.
    EXPECT_EQ(indexes(db, "video_chunks"),
              (std::map<std::string, I>{{"video_chunks_on_startTimestamp", I{{"startTimestamp"}, false}},
                                        {"video_chunks_on_endTimestamp", I{{"endTimestamp"}, false}},
                                        {"idx_video_chunks_time_range", I{{"startTimestamp", "endTimestamp"}, false}},
                                        {"idx_video_chunks_display", I{{"displayId"}, false}}}));
    EXPECT_EQ(indexes(db, "frames"),
              (std::map<std::string, I>{{"frames_on_videoChunkId", I{{"videoChunkId"}, false}},
                                        {"frames_on_timestamp", I{{"timestamp"}, false}},
                                        {"frames_on_appName", I{{"appName"}, false}},
                                        {"frames_on_activityCategory", I{{"activityCategory"}, false}},
                                        {"idx_frames_chunk_offset", I{{"videoChunkId", "timestampOffsetMs"}, false}}}));
    EXPECT_EQ(indexes(db, "exclusions"),
              (std::map<std::string, I>{{"idx_exclusions_type_value", I{{"type", "value"}, false}}}));

    // The one foreign key: frames.videoChunkId -> video_chunks.id, cascade on delete only.
    auto fks = db.read([](Database& d) {
        // foreign_key_list gives one row per referencing column; each is flattened to one string
        // so the whole list compares in one check.
        Statement st(d.handle(), "PRAGMA foreign_key_list(frames)");
        std::vector<std::string> out;
        while (st.step()) {
            auto r = st.row();
            out.push_back(r.text("table") + "." + r.text("to") + " from " + r.text("from") + " del=" +
                          r.text("on_delete") + " upd=" + r.text("on_update"));
        }
        return out;
    });
    // upd=NO ACTION is what SQLite reports when no ON UPDATE clause is given.
    EXPECT_EQ(fks, (std::vector<std::string>{"video_chunks.id from videoChunkId del=CASCADE upd=NO ACTION"}));

    // sqlite_master keeps the CREATE statement as written, so this compares the migration's exact
    // text, newlines and indentation included; any reformatting of that SQL fails here.
    auto ftsSql = db.read([](Database& d) { return d.scalarText("SELECT sql FROM sqlite_master WHERE name='frames_fts'"); });
    EXPECT_EQ(ftsSql,
              "CREATE VIRTUAL TABLE frames_fts USING fts5(\n    extractedText,\n    appName,\n    windowTitle,\n    "
              "url,\n    content='frames',\n    content_rowid='rowid',\n    tokenize='unicode61 remove_diacritics 2'\n)");
}

// Upgrading the legacy file runs only v5 to v9, drops the captures tables and their FTS index
// without copying their two rows into frames, and keeps the one exclusion row.
TEST(DatabaseManager, LegacyDatabaseAtV4MigratesToVideoChunks) {
    TempDir dir;
    createV4Database(dir / "kavio.db");
    DatabaseManager db(dir / "kavio.db");
    db.open();
    // v1 to v4 are already in schema_migrations, so only the later migrations run.
    EXPECT_EQ(db.migrationsAppliedByLastOpen(), (std::vector<std::string>{"v5_video_chunks", "v6_visible_windows", "v7_text_backlog", "v8_still_captures", "v9_still_text"}));
    auto tables = objects(db, "table");
    EXPECT_FALSE(tables.count("captures"));
    EXPECT_FALSE(tables.count("captures_fts"));
    EXPECT_TRUE(tables.count("frames"));
    EXPECT_TRUE(tables.count("video_chunks"));
    EXPECT_EQ(db.read([](Database& d) { return d.scalarInt64("SELECT COUNT(*) FROM frames"); }), 0);
    EXPECT_EQ(db.read([](Database& d) { return d.scalarInt64("SELECT COUNT(*) FROM video_chunks"); }), 0);
    // Unrelated data survives.
    EXPECT_EQ(db.read([](Database& d) { return d.scalarInt64("SELECT COUNT(*) FROM exclusions"); }), 1);
    EXPECT_TRUE(db.checkIntegrity());
}

// Every object of the schema as text: tables by their columns in order and
// foreign keys, indexes by table, columns and uniqueness, triggers and views
// by their statement. Two databases with the same map take the same rows.
std::map<std::string, std::string> schemaOf(DatabaseManager& db) {
    // Returns a map from "type name" to a text form of the object; a table and an index with the
    // same name get different keys.
    return db.read([](Database& d) {
        std::vector<std::vector<std::string>> objects;
        {
            Statement st(d.handle(), "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
            while (st.step()) {
                auto r = st.row();
                objects.push_back({r.text("type"), r.text("name"), r.text("tbl_name"), r.optionalText("sql").value_or("")});
            }
        }
        std::map<std::string, std::string> out;
        for (const auto& o : objects) {
            const std::string &type = o[0], &name = o[1];
            std::string text;
            if (type == "table") {
                // table_xinfo also lists hidden columns, which virtual tables such as FTS5 have;
                // pk is the column's position in the primary key, 0 when it is not part of it.
                Statement cols(d.handle(), "PRAGMA table_xinfo(\"" + name + "\")");
                while (cols.step()) {
                    auto r = cols.row();
                    text += r.text("name") + " " + r.text("type") + (r.int64("notnull") ? " not null" : "") +
                            " default=" + r.optionalText("dflt_value").value_or("-") + " pk=" +
                            std::to_string(r.int64("pk")) + " hidden=" + std::to_string(r.int64("hidden")) + "\n";
                }
                Statement fks(d.handle(), "PRAGMA foreign_key_list(\"" + name + "\")");
                while (fks.step()) {
                    auto r = fks.row();
                    text += "fk " + r.text("from") + " -> " + r.text("table") + "." + r.text("to") + " del=" +
                            r.text("on_delete") + " upd=" + r.text("on_update") + "\n";
                }
                // A prefix test; the CREATE text of a virtual table is added because options like
                // content= and tokenize= do not show in its columns.
                if (o[3].rfind("CREATE VIRTUAL TABLE", 0) == 0) text += o[3];
            } else if (type == "index") {
                // Indexes are compared by their table and columns in order; index_info has no
                // uniqueness, so the index's row in index_list of its table supplies it.
                text = "on " + o[2] + ":";
                Statement cols(d.handle(), "PRAGMA index_info(\"" + name + "\")");
                while (cols.step()) text += " " + cols.row().text("name");
                Statement list(d.handle(), "PRAGMA index_list(\"" + o[2] + "\")");
                while (list.step())
                    if (list.row().text("name") == name) text += list.row().int64("unique") ? " unique" : "";
            } else {
                // Triggers and views have no structure to read back, so their full CREATE text is
                // compared as is.
                text = o[3];
            }
            out[type + " " + name] = text;
        }
        return out;
    });
}

// A database made today and one upgraded from the still-image design must
// end with one schema: a migration that only one path runs, or runs
// differently, would leave the two telling different rows apart.
TEST(DatabaseManager, UpgradedAndFreshDatabasesHaveOneSchema) {
    // The first loop finds objects missing or different after the upgrade, the second finds
    // objects only the upgrade left; together they require equal maps with a message per object.
    TestDatabase fresh;
    TempDir dir;
    createV4Database(dir / "kavio.db");
    DatabaseManager upgraded(dir / "kavio.db");
    upgraded.open();
    const auto want = schemaOf(*fresh.manager), got = schemaOf(upgraded);
    // Guards against both maps being empty, which would pass the loops with nothing checked.
    EXPECT_FALSE(want.empty());
    for (const auto& [object, text] : want) {
        auto it = got.find(object);
        if (it == got.end()) ADD_FAILURE() << object << " is missing after the upgrade";
        else EXPECT_EQ(it->second, text) << object;
    }
    for (const auto& [object, text] : got)
        EXPECT_TRUE(want.count(object)) << object << " is left over after the upgrade:\n" << text;
}

// Runs v2 on a v1 schema that already has extractedText: it must not add the column again, must
// still set ocrProcessed back to 0 on existing rows, and must install the insert trigger that
// indexes a missing text as ''.
TEST(DatabaseManager, ExtractedTextMigrationWithColumnAlreadyPresentStillResetsOcr) {
    TempDir dir;
    Database d((dir / "kavio.db").string(), OpenMode::readWrite);
    // migrations() is indexed in order of application, so position 0 is the first migration.
    migrations().at(0).run(d);  // v1_initial
    d.execute("ALTER TABLE captures ADD COLUMN extractedText TEXT");
    d.execute("INSERT INTO captures (id, timestamp, filePath, createdAt, ocrProcessed) VALUES ('A', 1, 'a', 1, 1)");
    auto before = d.columnNames("captures");

    // Checked before the run, so a reordering of migrations() fails here instead of running the
    // wrong migration.
    ASSERT_EQ(migrations().at(1).identifier, "v2_extracted_text");
    migrations().at(1).run(d);
    EXPECT_EQ(d.columnNames("captures"), before);
    EXPECT_EQ(d.scalarInt64("SELECT ocrProcessed FROM captures WHERE id = 'A'"), 0);
    auto trigger = d.scalarText("SELECT sql FROM sqlite_master WHERE name = 'captures_ai'");
    ASSERT_TRUE(trigger);
    EXPECT_NE(trigger->find("COALESCE(NEW.extractedText, '')"), std::string::npos);

    // v3 and v4 are as careful with columns that already exist.
    d.execute("ALTER TABLE captures ADD COLUMN windowId INTEGER");
    // windowId already exists before v3 and v4 run; counting it shows v4 did not add it again, and
    // captureSessionId last shows v4 still appended the columns it did add.
    migrations().at(2).run(d);
    migrations().at(3).run(d);
    auto cols = d.columnNames("captures");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "windowId"), 1);
    EXPECT_EQ(cols.back(), "captureSessionId");
}

// Opens its own connection, separate from the manager's, so the result is what the file holds on
// disk.
std::vector<std::string> recordedIdentifiers(const fs::path& path) {
    Database d(path.string(), OpenMode::readWrite);
    return recordedMigrations(d);
}

// schema_migrations exists but is empty, so open() starts at v1; v1 to v4 succeed and stay
// recorded, and v5 fails on the view that already has its table's name.
TEST(DatabaseManager, FailingMigrationKeepsEarlierOnesAndLeavesTheManagerClosed) {
    TempDir dir;
    const fs::path path = dir / "kavio.db";
    {
        Database d(path.string(), OpenMode::readWrite);
        // A view named like the table v5 creates makes its CREATE TABLE fail.
        d.execute(
            "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
            "CREATE VIEW video_chunks AS SELECT 1 AS id;");
    }
    MainExecutor main;
    NotificationCenter center(main);
    DatabaseManager db(path, &center);
    // The store is built before any open() and is shared by both failed attempts and the
    // successful one.
    FrameStore frames(db);
    int ready = 0;
    // The executor is drained before the observer exists, so only notifications posted from here
    // on are counted.
    main.poll();
    auto token = center.addObserver(kDatabaseReadyNotification, [&](auto&) { ++ready; });
    const std::vector<std::string> firstFour = {"v1_initial", "v2_extracted_text", "v3_activity_category",
                                                "v4_window_capture"};
    // A second open() must not take the half-migrated schema for a good one.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("open #" + std::to_string(attempt));
        try {
            db.open();
            FAIL() << "expected migrationFailed";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::migrationFailed);
            EXPECT_EQ(std::string(e.what()).rfind("Migration failed: ", 0), 0u) << e.what();
        }
        EXPECT_FALSE(db.isOpen());
        try {
            frames.count();
            FAIL() << "a store worked on a half-migrated schema";
        } catch (const DatabaseError& e) {
            // The store reports a manager that is not open with this exact message.
            EXPECT_STREQ(e.what(), "Failed to open database: Database not opened");
        }
        EXPECT_EQ(recordedIdentifiers(path), firstFour);
    }
    main.poll();
    EXPECT_EQ(ready, 0);
    {
        // The failed migration left nothing half done.
        Database d(path.string(), OpenMode::readWrite);
        // No frames table and the captures table from v1 still present show that v5 left none of
        // its work behind; scalarInt64 gives an empty optional when no row matches.
        EXPECT_FALSE(d.scalarInt64("SELECT 1 FROM sqlite_master WHERE name = 'frames'"));
        EXPECT_TRUE(d.scalarInt64("SELECT 1 FROM sqlite_master WHERE name = 'captures'"));
        // Once the obstacle is gone, the next open() finishes the job.
        d.execute("DROP VIEW video_chunks");
    }
    // With the view gone only v5 to v9 run, and the ready count becomes 1, so neither failed
    // attempt posted it.
    db.open();
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.migrationsAppliedByLastOpen(), (std::vector<std::string>{"v5_video_chunks", "v6_visible_windows", "v7_text_backlog", "v8_still_captures", "v9_still_text"}));
    EXPECT_EQ(db.appliedMigrations(), kAllMigrations);
    EXPECT_EQ(frames.count(), 0);
    main.poll();
    center.removeObserver(token);
    EXPECT_EQ(ready, 1);
}

// contents is a generator rather than the bytes themselves, so the costly truncated-database cases
// build their file only when their own test runs; expectedFragment must occur somewhere in the
// error text.
struct DamagedFileCase {
    std::string name;
    std::function<std::string()> contents;
    std::string expectedFragment;
};

class DamagedDatabaseFile : public ::testing::TestWithParam<DamagedFileCase> {};

// A damaged file must fail to open with failedToOpen, keep every byte as it was, and leave the
// manager closed so later reads throw too.
TEST_P(DamagedDatabaseFile, FailsToOpenAndLeavesTheFileUntouched) {
    TempDir dir;
    fs::path p = dir / "kavio.db";
    std::string bytes = GetParam().contents();
    writeFile(p, bytes);
    DatabaseManager db(p);
    try {
        db.open();
        FAIL() << "expected failedToOpen";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::failedToOpen);
        std::string text = e.what();
        EXPECT_EQ(text.rfind("Failed to open database: ", 0), 0u) << text;
        EXPECT_NE(text.find(GetParam().expectedFragment), std::string::npos) << text;
    }
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(readFile(p), bytes);
    EXPECT_THROW(db.read([](Database&) { return 0; }), DatabaseError);
}

// A linear congruential generator with a fixed seed, so the bytes are the same on every run and a
// failure reproduces; each byte is the top eight bits of the 32-bit state.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Builds a real database whose 200 frames carry 500 characters each, so the file is far larger
// than 20000 bytes, then cuts it to keep bytes; std::min returns the whole file when keep exceeds
// its size.
std::string truncatedDatabase(size_t keep) {
    TestDatabase t;
    auto chunk = makeChunk(100);
    t.chunks->insert(chunk);
    std::vector<Frame> frames;
    for (int i = 0; i < 200; ++i) frames.push_back(makeFrame(chunk.id, 100 + i, std::string(500, 'a' + i % 26)));
    t.frames->insertBatch(frames);
    t.manager->write([](Database& d) {});
    t.manager->close();
    // Fold the log into the main file so the file alone holds the database.
    {
        Database d(t.dbPath().string(), OpenMode::readWrite);
        // TRUNCATE copies the write-ahead log into the main file and empties the log; leaving WAL
        // mode keeps the copied bytes from depending on a -wal file beside them.
        d.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        d.execute("PRAGMA journal_mode = DELETE");
    }
    std::string all = readFile(t.dbPath());
    return all.substr(0, std::min(keep, all.size()));
}

// 100 bytes is exactly the SQLite file header, so HeaderOnly has a valid header and no pages; the
// expected fragment shows the error reports the size it found.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDatabaseFile,
    ::testing::Values(DamagedFileCase{"RandomBytes", [] { return randomBytes(8192); }, "file is not a database"},
                      DamagedFileCase{"TextFile", [] { return std::string("not a database\n"); }, "file is not a database"},
                      DamagedFileCase{"TruncatedMidway", [] { return truncatedDatabase(20000); }, "truncated"},
                      DamagedFileCase{"HeaderOnly", [] { return truncatedDatabase(100); }, "truncated (100 bytes"}),
    [](const auto& info) { return info.param.name; });

// A regular file sits where a directory must be created; the filesystem_error reaches the caller
// as is, not wrapped in a DatabaseError, and the manager stays closed.
TEST(DatabaseManager, UnusableDirectoryIsAClearError) {
    TempDir dir;
    writeFile(dir / "file", "x");
    DatabaseManager db(dir / "file/Kavio/kavio.db");
    EXPECT_THROW(db.open(), fs::filesystem_error);
    EXPECT_FALSE(db.isOpen());
}

TEST(DatabaseManager, EveryAccessBeforeOpenFailsWithNotOpened) {
    // Never opened, and the path does not exist; every entry point below, including those reached
    // through a store, must throw the same message rather than open or create anything.
    DatabaseManager db("/nonexistent/kavio.db");
    std::vector<std::function<void()>> accesses = {
        [&] { db.read([](Database&) { return 1; }); },
        [&] { db.write([](Database&) {}); },
        [&] { db.vacuum(); },
        [&] { db.checkIntegrity(); },
        [&] { FrameStore(db).count(); },
        [&] { VideoChunkStore(db).insert(makeChunk(1)); },
    };
    for (auto& access : accesses) {
        try {
            access();
            ADD_FAILURE() << "access succeeded without a database";
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.what(), "Failed to open database: Database not opened");
        }
    }
    // The size query alone does not throw before open; it reports 0.
    EXPECT_EQ(db.databaseFileSize(), 0u);
}

// Boom derives from nothing, so this shows write() rolls back the insert and rethrows any
// exception type unchanged.
TEST(DatabaseManager, FailingWriteBlockRollsBackAndPassesTheErrorThrough) {
    TestDatabase t;
    auto chunk = makeChunk(10);
    struct Boom {};
    EXPECT_THROW(t.manager->write([&](Database& d) {
        auto& st = d.cached(VideoChunk::insertSQL());
        chunk.bindColumns(st);
        st.run();
        throw Boom{};
    }),
                 Boom);
    EXPECT_EQ(t.chunks->count(), 0);
    // The writer is usable afterwards.
    t.chunks->insert(chunk);
    EXPECT_EQ(t.chunks->count(), 1);
}

// The writer's delete runs inside its open transaction: writing signals that the delete has run,
// and release keeps the transaction open until the reader is done.
TEST(DatabaseManager, ReadersAreNotBlockedByAnOpenWriteTransaction) {
    TestDatabase t;
    auto chunk = makeChunk(10);
    t.chunks->insert(chunk);

    std::promise<void> writing, release;
    auto writer = std::async(std::launch::async, [&] {
        t.manager->write([&](Database& d) {
            d.execute("DELETE FROM video_chunks");
            writing.set_value();
            release.get_future().wait();
        });
    });
    writing.get_future().wait();
    // The write is open and uncommitted: a read completes and sees the old state.
    auto reader = std::async(std::launch::async, [&] { return t.chunks->count(); });
    // The ten-second wait turns a reader stuck behind the writer into a failure instead of a hang.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read blocked by writer";
    // 1 because the read sees the last committed state, not the uncommitted delete.
    EXPECT_EQ(reader.get(), 1);
    release.set_value();
    writer.get();
    EXPECT_EQ(t.chunks->count(), 0);
}

// Three readers loop until both writers finish, so reads overlap every insert; the final 200 shows
// no insert was lost, and reads above 0 shows the readers really ran.
TEST(DatabaseManager, ConcurrentReadersAndWritersKeepEveryRow) {
    TestDatabase t;
    auto chunk = makeChunk(10);
    t.chunks->insert(chunk);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                t.frames->fetchRecent(20, 0);
                ++reads;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) t.frames->insert(makeFrame(chunk.id, w * 1000 + i, "text"));
        });
    for (auto& th : writers) th.join();
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(t.frames->count(), 200);
    EXPECT_GT(reads.load(), 0);
}

// --- the reader pool: four connections, and what happens past them --------

// Six reads at once on a pool of four: four run, the others wait for a
// connection and run as soon as one is given back.
TEST(DatabaseManager, ReadsPastTheFourthWaitForAConnection) {
    // Each read takes a ticket in order of entry and stays inside its block, holding its
    // connection, until released passes its ticket, so reads leave strictly in entry order.
    TestDatabase t;
    t.chunks->insert(makeChunk(10));
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, entered = 0, mostInside = 0, released = 0;
    auto reader = [&] {
        return t.manager->read([&](Database& d) {
            std::unique_lock lk(mutex);
            const int ticket = entered++;
            mostInside = std::max(mostInside, ++inside);
            changed.notify_all();
            changed.wait(lk, [&] { return released > ticket; });
            --inside;
            lk.unlock();
            // The mutex is released before the query, so the query never runs while holding the
            // lock the other readers wait on.
            return d.scalarInt64("SELECT count(*) FROM video_chunks").value_or(-1);
        });
    };
    std::vector<std::future<int64_t>> reads;
    for (int i = 0; i < 6; ++i) reads.push_back(std::async(std::launch::async, reader));
    auto waitFor = [&](auto done) {
        std::unique_lock lk(mutex);
        return changed.wait_for(lk, std::chrono::seconds(10), done);
    };
    // Four reads entered means four connections are taken; the other two must be waiting for one.
    ASSERT_TRUE(waitFor([&] { return entered == 4; }));
    // Let the reads go one at a time: each frees the connection for one more.
    for (int next = 1; next <= 6; ++next) {
        {
            std::lock_guard lk(mutex);
            released = next;
        }
        changed.notify_all();
        // Trace: next=1 frees ticket 0, so a fifth read enters and entered reaches 5; next=2 gives
        // 6; from next=3 on the bound stays 6 and the loop only lets the remaining reads out.
        ASSERT_TRUE(waitFor([&] { return entered >= std::min(next + 4, 6); })) << "a waiting read never ran";
    }
    for (auto& r : reads) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(r.get(), 1);
    }
    // mostInside is the largest number of blocks inside at once, which must equal the pool's four
    // connections.
    EXPECT_EQ(mostInside, 4) << "more reads at once than the pool has connections";
}

// Read blocks that throw give their connection back, out of their
// transaction: the reads after them neither wait forever nor see old data.
TEST(DatabaseManager, FailedReadBlocksLeaveThePoolUsable) {
    // Six failing reads is more than the pool's four connections: a connection not given back
    // would leave later reads waiting, and one kept in its read transaction would still count 1
    // after the second insert.
    TestDatabase t;
    t.chunks->insert(makeChunk(10));
    struct Boom {};
    for (int i = 0; i < 6; ++i) {
        EXPECT_THROW(t.manager->read([](Database& d) -> int64_t {
            d.scalarInt64("SELECT count(*) FROM video_chunks");  // takes the snapshot
            throw Boom{};
        }),
                     Boom);
    }
    t.chunks->insert(makeChunk(20));
    for (int i = 0; i < 6; ++i) {
        // Run on another thread with a timeout, so a read waiting forever for a connection fails
        // instead of hanging the test.
        auto read = std::async(std::launch::async, [&] { return t.chunks->count(); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no connection left";
        EXPECT_EQ(read.get(), 2) << "a connection kept the snapshot of a failed block";
    }
}

// close() while a read runs: the read finishes on its connection, later
// ones fail with notOpened, and the file opens again.
TEST(DatabaseManager, CloseWhileAReadRuns) {
    // close() is called while the read still holds its connection and waits on closed; if close()
    // waited for that read, closed would never be set and the test would hang.
    TestDatabase t;
    t.chunks->insert(makeChunk(10));
    std::promise<void> reading, closed;
    auto read = std::async(std::launch::async, [&] {
        return t.manager->read([&](Database& d) {
            reading.set_value();
            closed.get_future().wait();
            return d.scalarInt64("SELECT count(*) FROM video_chunks").value_or(-1);
        });
    });
    reading.get_future().wait();
    t.manager->close();
    closed.set_value();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The running read finishes on its own connection and sees the committed row.
    EXPECT_EQ(read.get(), 1);
    try {
        t.chunks->count();
        ADD_FAILURE() << "read after close";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "Failed to open database: Database not opened");
    }
    // Reopening the same file shows close() left it intact.
    t.manager->open();
    EXPECT_EQ(t.chunks->count(), 1);
}

// Every statement of one read block sees one snapshot, even when a write
// commits between two of them.
TEST(DatabaseManager, AReadBlockSeesOneSnapshot) {
    // get() waits for the insert to commit before the second count, so the two counts differ
    // unless the block keeps one snapshot.
    TestDatabase t;
    t.chunks->insert(makeChunk(10));
    auto counts = t.manager->read([&](Database& d) {
        auto first = d.scalarInt64("SELECT count(*) FROM video_chunks").value_or(-1);
        // The writer commits from another thread meanwhile.
        std::async(std::launch::async, [&] { t.chunks->insert(makeChunk(20)); }).get();
        auto second = d.scalarInt64("SELECT count(*) FROM video_chunks").value_or(-1);
        return std::pair{first, second};
    });
    EXPECT_EQ(counts, (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(t.chunks->count(), 2);
}

// 50 frames of 2000 characters each, then all deleted, leave free pages; vacuum must return them
// so the page count drops, while the chunk row, which deleteAll leaves, survives.
TEST(DatabaseManager, VacuumAndIntegrityOnAHealthyDatabase) {
    TestDatabase t;
    auto chunk = makeChunk(10);
    t.chunks->insert(chunk);
    for (int i = 0; i < 50; ++i) t.frames->insert(makeFrame(chunk.id, i, std::string(2000, 'x')));
    t.frames->deleteAll();
    auto pages = [&](const char* pragma) {
        return t.manager->read([&](Database& d) { return d.scalarInt64(std::string("PRAGMA ") + pragma).value_or(-1); });
    };
    const int64_t pagesBefore = pages("page_count");
    ASSERT_GT(pages("freelist_count"), 0) << "the deletes left free pages";
    t.manager->vacuum();
    // The free pages are given back: the database is smaller, not only intact.
    EXPECT_EQ(pages("freelist_count"), 0);
    EXPECT_LT(pages("page_count"), pagesBefore);
    EXPECT_TRUE(t.manager->checkIntegrity());
    EXPECT_EQ(t.chunks->count(), 1);
}
