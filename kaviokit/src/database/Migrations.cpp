/*
 * Brings the database schema up to date by running, in list order, each migration whose identifier
 * is not yet recorded in kMigrationsTable. Each migration runs in its own immediate transaction
 * with foreign keys off, passes foreign_key_check and is recorded in that same transaction. A
 * failure therefore leaves earlier migrations committed and the failing one not applied. The
 * migrations check for existing columns and use IF NOT EXISTS, so they also go through on a schema
 * that already holds part of their change. Full-text tables are external-content FTS5 indexes kept
 * in step with their tables by insert, delete and update triggers.
 */
#include "Migrations.h"

#include <algorithm>
#include <set>

#include "kavio/common/Log.h"
#include "kavio/database/DatabaseError.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "DatabaseManager");

bool hasColumn(Database& db, const char* table, const char* column) {
    // Uses the column list from Database::columnNames, so an ADD COLUMN can be skipped when the
    // column already exists.
    auto names = db.columnNames(table);
    return std::find(names.begin(), names.end(), column) != names.end();
}

void v1Initial(Database& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"captures\" (\n"
        "  \"id\" TEXT PRIMARY KEY,\n"
        "  \"timestamp\" INTEGER NOT NULL,\n"
        "  \"appName\" TEXT,\n"
        "  \"windowTitle\" TEXT,\n"
        "  \"url\" TEXT,\n"
        "  \"displayId\" INTEGER,\n"
        "  \"filePath\" TEXT NOT NULL,\n"
        "  \"width\" INTEGER,\n"
        "  \"height\" INTEGER,\n"
        "  \"fileSize\" INTEGER,\n"
        "  \"ocrProcessed\" BOOLEAN NOT NULL DEFAULT 0,\n"
        "  \"createdAt\" INTEGER NOT NULL\n"
        ")");
    db.execute("CREATE INDEX IF NOT EXISTS \"captures_on_timestamp\" ON \"captures\"(\"timestamp\")");
    // The index stores only tokens; content='captures' makes it read row text from captures by
    // rowid.
    db.execute(
        "CREATE VIRTUAL TABLE IF NOT EXISTS captures_fts USING fts5(\n    extractedText,\n    appName,\n    "
        "windowTitle,\n    url,\n    content='captures',\n    content_rowid='rowid',\n    tokenize='unicode61 "
        "remove_diacritics 2'\n)");
    // The captures table has no extractedText column yet, so the triggers index an empty string in
    // its place.
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS captures_ai AFTER INSERT ON captures BEGIN\n    INSERT INTO "
        "captures_fts(rowid, extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, '', NEW.appName, "
        "NEW.windowTitle, NEW.url);\nEND");
    // An external-content index can only remove a row when given the values it indexed, hence the
    // 'delete' insert with the old values.
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS captures_ad AFTER DELETE ON captures BEGIN\n    INSERT INTO "
        "captures_fts(captures_fts, rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', "
        "OLD.rowid, '', OLD.appName, OLD.windowTitle, OLD.url);\nEND");
    // An update is indexed as a delete of the old values followed by an insert of the new ones.
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS captures_au AFTER UPDATE ON captures BEGIN\n    INSERT INTO "
        "captures_fts(captures_fts, rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', "
        "OLD.rowid, '', OLD.appName, OLD.windowTitle, OLD.url);\n    INSERT INTO captures_fts(rowid, "
        "extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, '', NEW.appName, NEW.windowTitle, "
        "NEW.url);\nEND");
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"exclusions\" (\n"
        "  \"id\" TEXT PRIMARY KEY,\n"
        "  \"type\" TEXT NOT NULL,\n"
        "  \"value\" TEXT NOT NULL,\n"
        "  \"createdAt\" INTEGER NOT NULL\n"
        ")");
    db.execute("CREATE INDEX IF NOT EXISTS \"idx_exclusions_type_value\" ON \"exclusions\"(\"type\", \"value\")");
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"settings\" (\n"
        "  \"key\" TEXT PRIMARY KEY,\n"
        "  \"value\" TEXT NOT NULL\n"
        ")");
}

void v2ExtractedText(Database& db) {
    // hasColumn guards the ALTER, which would fail if the column already existed.
    if (!hasColumn(db, "captures", "extractedText"))
        db.execute("ALTER TABLE captures ADD COLUMN extractedText TEXT");
    // Triggers cannot be altered, so the v1 triggers are dropped and created again to index
    // extractedText.
    db.execute("DROP TRIGGER IF EXISTS captures_ai");
    db.execute("DROP TRIGGER IF EXISTS captures_ad");
    db.execute("DROP TRIGGER IF EXISTS captures_au");
    // COALESCE maps NULL to '', matching the '' the v1 triggers indexed for older rows, so later
    // deletes of those rows remove the same values.
    db.execute(
        "CREATE TRIGGER captures_ai AFTER INSERT ON captures BEGIN\n    INSERT INTO captures_fts(rowid, "
        "extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, COALESCE(NEW.extractedText, ''), "
        "NEW.appName, NEW.windowTitle, NEW.url);\nEND");
    db.execute(
        "CREATE TRIGGER captures_ad AFTER DELETE ON captures BEGIN\n    INSERT INTO captures_fts(captures_fts, "
        "rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', OLD.rowid, "
        "COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\nEND");
    db.execute(
        "CREATE TRIGGER captures_au AFTER UPDATE ON captures BEGIN\n    INSERT INTO captures_fts(captures_fts, "
        "rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', OLD.rowid, "
        "COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\n    INSERT INTO "
        "captures_fts(rowid, extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, "
        "COALESCE(NEW.extractedText, ''), NEW.appName, NEW.windowTitle, NEW.url);\nEND");
    // Every existing row is reset to not yet processed.
    db.execute("UPDATE captures SET ocrProcessed = 0");
}

void v3ActivityCategory(Database& db) {
    if (!hasColumn(db, "captures", "activityCategory"))
        db.execute("ALTER TABLE captures ADD COLUMN activityCategory TEXT");
    // The index is created whether or not the column had to be added.
    db.execute(
        "CREATE INDEX IF NOT EXISTS \"idx_captures_activity_category\" ON \"captures\"(\"activityCategory\")");
}

void v4WindowCapture(Database& db) {
    // One read of the column list serves all four checks.
    auto names = db.columnNames("captures");
    std::set<std::string> cols(names.begin(), names.end());
    if (!cols.count("windowId")) db.execute("ALTER TABLE captures ADD COLUMN windowId INTEGER");
    if (!cols.count("windowFrame")) db.execute("ALTER TABLE captures ADD COLUMN windowFrame TEXT");
    // ADD COLUMN with a DEFAULT gives existing rows 0 here.
    if (!cols.count("isFrontmostWindow"))
        db.execute("ALTER TABLE captures ADD COLUMN isFrontmostWindow BOOLEAN DEFAULT 0");
    if (!cols.count("captureSessionId")) db.execute("ALTER TABLE captures ADD COLUMN captureSessionId TEXT");
    db.execute("CREATE INDEX IF NOT EXISTS \"idx_captures_windowId\" ON \"captures\"(\"windowId\")");
    db.execute(
        "CREATE INDEX IF NOT EXISTS \"idx_captures_captureSessionId\" ON \"captures\"(\"captureSessionId\")");
}

// The tables as version 5 made them; later versions change them only
// through migrations of their own.
void createVideoChunksTable(Database& db) {
    // filePath is UNIQUE, so a segment file can be recorded only once.
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"video_chunks\" (\n"
        "  \"id\" TEXT PRIMARY KEY,\n"
        "  \"filePath\" TEXT NOT NULL UNIQUE,\n"
        "  \"startTimestamp\" INTEGER NOT NULL,\n"
        "  \"endTimestamp\" INTEGER NOT NULL,\n"
        "  \"displayId\" INTEGER NOT NULL,\n"
        "  \"fileSize\" INTEGER NOT NULL DEFAULT 0,\n"
        "  \"frameCount\" INTEGER NOT NULL DEFAULT 0,\n"
        "  \"createdAt\" INTEGER NOT NULL\n"
        ")");
    db.execute("CREATE INDEX IF NOT EXISTS \"video_chunks_on_startTimestamp\" ON \"video_chunks\"(\"startTimestamp\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"video_chunks_on_endTimestamp\" ON \"video_chunks\"(\"endTimestamp\")");
    db.execute(
        "CREATE INDEX IF NOT EXISTS \"idx_video_chunks_time_range\" ON \"video_chunks\"(\"startTimestamp\", \"endTimestamp\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"idx_video_chunks_display\" ON \"video_chunks\"(\"displayId\")");
}

void createFramesTable(Database& db) {
    // With foreign keys on, deleting a chunk deletes its frames through ON DELETE CASCADE.
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"frames\" (\n"
        "  \"id\" TEXT PRIMARY KEY,\n"
        "  \"videoChunkId\" TEXT NOT NULL REFERENCES \"video_chunks\"(\"id\") ON DELETE CASCADE,\n"
        "  \"timestampOffsetMs\" INTEGER NOT NULL,\n"
        "  \"timestamp\" INTEGER NOT NULL,\n"
        "  \"appName\" TEXT,\n"
        "  \"windowTitle\" TEXT,\n"
        "  \"url\" TEXT,\n"
        "  \"displayId\" INTEGER NOT NULL,\n"
        "  \"width\" INTEGER NOT NULL,\n"
        "  \"height\" INTEGER NOT NULL,\n"
        "  \"extractedText\" TEXT,\n"
        "  \"activityCategory\" TEXT,\n"
        "  \"windowId\" INTEGER,\n"
        "  \"windowFrame\" TEXT,\n"
        "  \"isFrontmostWindow\" BOOLEAN NOT NULL DEFAULT 0,\n"
        "  \"visibleWindows\" TEXT,\n"
        "  \"createdAt\" INTEGER NOT NULL\n"
        ")");
    db.execute("CREATE INDEX IF NOT EXISTS \"frames_on_videoChunkId\" ON \"frames\"(\"videoChunkId\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"frames_on_timestamp\" ON \"frames\"(\"timestamp\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"frames_on_appName\" ON \"frames\"(\"appName\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"frames_on_activityCategory\" ON \"frames\"(\"activityCategory\")");
    db.execute(
        "CREATE INDEX IF NOT EXISTS \"idx_frames_chunk_offset\" ON \"frames\"(\"videoChunkId\", \"timestampOffsetMs\")");
}

void v5VideoChunks(Database& db) {
    db.execute("DROP TRIGGER IF EXISTS captures_ai");
    db.execute("DROP TRIGGER IF EXISTS captures_ad");
    db.execute("DROP TRIGGER IF EXISTS captures_au");
    db.execute("DROP TABLE IF EXISTS captures_fts");
    // The triggers and index go first, then the captures table with every row in it; nothing is
    // copied into the new tables.
    db.execute("DROP TABLE IF EXISTS captures");
    // video_chunks is created first because frames references it.
    createVideoChunksTable(db);
    createFramesTable(db);
    // The same external-content index and trigger scheme that captures had, now over frames.
    db.execute(
        "CREATE VIRTUAL TABLE IF NOT EXISTS frames_fts USING fts5(\n    extractedText,\n    appName,\n    "
        "windowTitle,\n    url,\n    content='frames',\n    content_rowid='rowid',\n    tokenize='unicode61 "
        "remove_diacritics 2'\n)");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS frames_ai AFTER INSERT ON frames BEGIN\n    INSERT INTO frames_fts(rowid, "
        "extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, COALESCE(NEW.extractedText, ''), "
        "NEW.appName, NEW.windowTitle, NEW.url);\nEND");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS frames_ad AFTER DELETE ON frames BEGIN\n    INSERT INTO frames_fts(frames_fts, "
        "rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', OLD.rowid, "
        "COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\nEND");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS frames_au AFTER UPDATE ON frames BEGIN\n    INSERT INTO "
        "frames_fts(frames_fts, rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', "
        "OLD.rowid, COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\n    INSERT INTO "
        "frames_fts(rowid, extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, "
        "COALESCE(NEW.extractedText, ''), NEW.appName, NEW.windowTitle, NEW.url);\nEND");
}

void v6VisibleWindows(Database& db) {
    // Frames tables created by v5 already have this column, and the check covers that case.
    if (!hasColumn(db, "frames", "visibleWindows")) db.execute("ALTER TABLE frames ADD COLUMN visibleWindows TEXT");
}

// Frames stored before their text was recognised (recognition lagged, or
// the recorder stopped first). A row goes with its frame.
void v7TextBacklog(Database& db) {
    // frameId is both key and reference, so a frame has at most one backlog row, and removing the
    // frame removes that row.
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"text_backlog\" (\n"
        "  \"frameId\" TEXT PRIMARY KEY REFERENCES \"frames\"(\"id\") ON DELETE CASCADE,\n"
        "  \"queuedAt\" INTEGER NOT NULL\n"
        ")");
}

// Still images of the capture service, one row per HEIC file. Their own
// table: the frames table belongs to video segments.
void v8StillCaptures(Database& db) {
    // filePath is UNIQUE, so one file cannot be recorded as two stills.
    db.execute(
        "CREATE TABLE IF NOT EXISTS \"stills\" (\n"
        "  \"id\" TEXT PRIMARY KEY,\n"
        "  \"timestamp\" INTEGER NOT NULL,\n"
        "  \"appName\" TEXT,\n"
        "  \"windowTitle\" TEXT,\n"
        "  \"url\" TEXT,\n"
        "  \"displayId\" INTEGER NOT NULL,\n"
        "  \"filePath\" TEXT NOT NULL UNIQUE,\n"
        "  \"width\" INTEGER NOT NULL,\n"
        "  \"height\" INTEGER NOT NULL,\n"
        "  \"fileSize\" INTEGER NOT NULL,\n"
        "  \"ocrProcessed\" BOOLEAN NOT NULL DEFAULT 0,\n"
        "  \"extractedText\" TEXT,\n"
        "  \"activityCategory\" TEXT,\n"
        "  \"windowId\" INTEGER,\n"
        "  \"windowFrame\" TEXT,\n"
        "  \"isFrontmostWindow\" BOOLEAN NOT NULL DEFAULT 0,\n"
        "  \"captureSessionId\" TEXT,\n"
        "  \"createdAt\" INTEGER NOT NULL\n"
        ")");
    db.execute("CREATE INDEX IF NOT EXISTS \"stills_on_timestamp\" ON \"stills\"(\"timestamp\")");
    db.execute("CREATE INDEX IF NOT EXISTS \"stills_on_appName\" ON \"stills\"(\"appName\")");
}

// The stills' recognised text, indexed as the frames' is: an external-content
// index kept in step by triggers, so a deleted still takes its words along.
// Stills without text yet (ocrProcessed 0) are the backlog.
void v9StillText(Database& db) {
    db.execute(
        "CREATE VIRTUAL TABLE IF NOT EXISTS stills_fts USING fts5(\n    extractedText,\n    appName,\n    "
        "windowTitle,\n    url,\n    content='stills',\n    content_rowid='rowid',\n    tokenize='unicode61 "
        "remove_diacritics 2'\n)");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS stills_ai AFTER INSERT ON stills BEGIN\n    INSERT INTO stills_fts(rowid, "
        "extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, COALESCE(NEW.extractedText, ''), "
        "NEW.appName, NEW.windowTitle, NEW.url);\nEND");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS stills_ad AFTER DELETE ON stills BEGIN\n    INSERT INTO stills_fts(stills_fts, "
        "rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', OLD.rowid, "
        "COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\nEND");
    db.execute(
        "CREATE TRIGGER IF NOT EXISTS stills_au AFTER UPDATE ON stills BEGIN\n    INSERT INTO "
        "stills_fts(stills_fts, rowid, extractedText, appName, windowTitle, url)\n    VALUES ('delete', "
        "OLD.rowid, COALESCE(OLD.extractedText, ''), OLD.appName, OLD.windowTitle, OLD.url);\n    INSERT INTO "
        "stills_fts(rowid, extractedText, appName, windowTitle, url)\n    VALUES (NEW.rowid, "
        "COALESCE(NEW.extractedText, ''), NEW.appName, NEW.windowTitle, NEW.url);\nEND");
    // The triggers only track later changes, so a rebuild indexes the stills already stored.
    db.execute("INSERT INTO stills_fts(stills_fts) VALUES('rebuild')");
    // A partial index that covers only stills with ocrProcessed = 0, ordered by timestamp.
    db.execute(
        "CREATE INDEX IF NOT EXISTS \"stills_awaiting_text\" ON \"stills\"(\"timestamp\") WHERE \"ocrProcessed\" = 0");
}

}  // namespace

const std::vector<Migration>& migrations() {
    // Order is run order. Steps are matched by identifier, so a renamed identifier would run again
    // on a database that recorded the old one.
    static const std::vector<Migration> list = {
        {"v1_initial", v1Initial},
        {"v2_extracted_text", v2ExtractedText},
        {"v3_activity_category", v3ActivityCategory},
        {"v4_window_capture", v4WindowCapture},
        {"v5_video_chunks", v5VideoChunks},
        {"v6_visible_windows", v6VisibleWindows},
        {"v7_text_backlog", v7TextBacklog},
        {"v8_still_captures", v8StillCaptures},
        {"v9_still_text", v9StillText},
    };
    return list;
}

std::vector<std::string> recordedMigrations(Database& db) {
    std::vector<std::string> ids;
    // A missing table means the database was never migrated, so the list is empty.
    if (!db.tableExists(kMigrationsTable)) return ids;
    // rowid order is the order of recording, and so the order of application.
    Statement st(db.handle(), std::string("SELECT identifier FROM ") + kMigrationsTable + " ORDER BY rowid");
    while (st.step()) ids.push_back(st.columnText(0));
    return ids;
}

std::vector<std::string> runMigrations(Database& db) {
    // This runs outside any transaction, so the table exists before the first migration records
    // into it.
    db.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationsTable +
               " (identifier TEXT NOT NULL PRIMARY KEY)");
    auto recorded = recordedMigrations(db);
    std::set<std::string> done(recorded.begin(), recorded.end());
    for (const auto& id : recorded) {
        // Unknown identifiers are only logged: they neither stop the run nor get undone.
        bool known = std::any_of(migrations().begin(), migrations().end(),
                                 [&](const Migration& m) { return m.identifier == id; });
        // A newer Kavio wrote this database; its extra steps are additive, so
        // this version goes on with the schema it knows.
        if (!known) kLog.info("Database records unknown migration %s", id.c_str());
    }

    std::vector<std::string> applied;
    for (const auto& m : migrations()) {
        if (done.count(m.identifier)) continue;
        // Foreign keys are checked once, for the whole database, before commit.
        db.execute("PRAGMA foreign_keys = OFF");
        try {
            db.execute("BEGIN IMMEDIATE");
            m.run(db);
            auto& fk = db.cached("PRAGMA foreign_key_check");
            // Any row returned by foreign_key_check counts as a violation.
            bool violation = fk.step();
            fk.reset();
            if (violation) throw DatabaseError::migrationFailed("foreign key violation after " + m.identifier);
            // Recorded in the same transaction as the change, so the two commit or roll back
            // together.
            db.execute(std::string("INSERT INTO ") + kMigrationsTable + " (identifier) VALUES (?)", m.identifier);
            db.execute("COMMIT");
        } catch (...) {
            db.rollbackQuietly();
            // Enforcement is restored before rethrowing; a failure while doing so is swallowed so
            // the original error propagates.
            try {
                db.execute("PRAGMA foreign_keys = ON");
            } catch (...) {
            }
            // Migrations committed before this one stay committed.
            throw;
        }
        db.execute("PRAGMA foreign_keys = ON");
        db.clearStatementCache();  // schema changed under any cached statement
        // The returned list names only the migrations this call applied, in order.
        applied.push_back(m.identifier);
    }
    return applied;
}

}  // namespace kavio
