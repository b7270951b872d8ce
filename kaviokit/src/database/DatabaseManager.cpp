/*
 * Opens the library's SQLite database and hands out its connections. DatabasePool keeps one writer
 * connection behind a mutex, opened in WAL mode by its constructor, and up to a fixed number of
 * read-only connections that are opened on demand and reused. DatabaseManager::open creates the
 * file privately, checks that it is not truncated, builds the pool and runs pending migrations.
 * Only then does it publish the pool and post kDatabaseReadyNotification on the main executor.
 * Callers reach the pool through pool(), which throws until an open has succeeded.
 */
#include "kavio/database/DatabaseManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>

#include "kavio/common/FileDescriptor.h"
#include "kavio/common/Log.h"
#include "kavio/common/NotificationCenter.h"
#include "kavio/common/Paths.h"
#include "database/Migrations.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "DatabaseManager");

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// SQLite reads past the end of a cut-off file as zeros and may only notice
// much later; the header tells how long the file must be.
void checkNotTruncated(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    std::array<unsigned char, 100> h{};
    bool ok = ::fstat(fd.get(), &st) == 0 &&
              ::pread(fd.get(), h.data(), h.size(), 0) == static_cast<ssize_t>(h.size());
    fd.reset();
    // A file too short to hold a header, or one that is not an SQLite file, is left for SQLite to
    // judge.
    if (!ok || std::memcmp(h.data(), "SQLite format 3", 16) != 0) return;
    struct stat wal {};
    if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return;  // the log may complete it
    // Header bytes 16-17 hold the page size, with 1 standing for 65536. Bytes 28-31 hold the page
    // count, which is valid only when the change counter at 24 equals the version-valid-for number
    // at 92. A page size of 4096 and a count of 10 require at least 40960 bytes.
    uint32_t pageSize = (uint32_t(h[16]) << 8) | h[17];
    if (pageSize == 1) pageSize = 65536;
    uint32_t pageCount = be32(&h[28]);
    bool countValid = be32(&h[24]) == be32(&h[92]);
    if (countValid && pageCount > 0 && uint64_t(st.st_size) < uint64_t(pageSize) * pageCount) {
        throw DatabaseError::failedToOpen("database disk image is truncated (" + std::to_string(st.st_size) +
                                          " bytes, " + std::to_string(uint64_t(pageSize) * pageCount) +
                                          " expected)");
    }
}

}  // namespace

// MARK: DatabasePool

DatabasePool::DatabasePool(std::string path, int maxReaders) : path_(std::move(path)), maxReaders_(maxReaders) {
    writer_ = openConnection(true);
}

DatabasePool::~DatabasePool() = default;

std::unique_ptr<Database> DatabasePool::openConnection(bool writer) {
    auto db = std::make_unique<Database>(path_, OpenMode::readWrite);
    if (writer) {
        // WAL lets the readers run beside the writer; any journal mode other than wal makes the
        // open fail.
        auto mode = db->scalarText("PRAGMA journal_mode = WAL");
        if (!mode || *mode != "wal")
            throw SQLiteError(1, "cannot use write-ahead logging (journal mode " + mode.value_or("?") + ")");
        db->execute("PRAGMA synchronous = NORMAL");
        // FTS5 merges less often with a larger cache; bounded, about 16 MB.
        db->execute("PRAGMA cache_size = -16000");
    } else {
        db->execute("PRAGMA query_only = ON");
    }
    try {
        db->execute("PRAGMA foreign_keys = ON");
    } catch (const SQLiteError&) {
        // Ignored by design: a connection without enforcement still works.
    }
    // Reads the schema now, so a file that is not a database fails here.
    db->execute("SELECT count(*) FROM sqlite_master");
    return db;
}

void DatabasePool::read(const std::function<void(Database&)>& block) {
    std::unique_ptr<Database> conn;
    {
        std::unique_lock lk(readersMutex_);
        readersCv_.wait(lk, [&] { return !idleReaders_.empty() || readerCount_ < maxReaders_; });
        if (!idleReaders_.empty()) {
            conn = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        } else {
            // A reader slot is reserved by counting it under the lock, and the slow open then
            // happens outside the lock.
            ++readerCount_;
        }
    }
    auto giveBack = [&](std::unique_ptr<Database> c) {
        std::lock_guard lk(readersMutex_);
        if (c) idleReaders_.push_back(std::move(c));
        else --readerCount_;
        readersCv_.notify_one();
    };
    try {
        if (!conn) conn = openConnection(false);
    } catch (...) {
        // A failed open returns the reserved slot so that waiting callers are not blocked for
        // good.
        giveBack(nullptr);
        throw;
    }
    try {
        // One deferred transaction: every statement of the block sees the same snapshot.
        conn->execute("BEGIN DEFERRED");
        block(*conn);
        conn->execute("COMMIT");
    } catch (...) {
        // After a failed block the connection is rolled back and still reused.
        conn->rollbackQuietly();
        giveBack(std::move(conn));
        throw;
    }
    giveBack(std::move(conn));
}

void DatabasePool::write(const std::function<void(Database&)>& block) {
    std::lock_guard lk(writerMutex_);
    Database& db = *writer_;
    // IMMEDIATE takes the write lock before the block runs, rather than at the block's first
    // write.
    db.execute("BEGIN IMMEDIATE");
    try {
        block(db);
        db.execute("COMMIT");
    } catch (...) {
        db.rollbackQuietly();
        throw;
    }
}

// For statements that cannot run inside a transaction, or that open their own, such as VACUUM and
// runMigrations.
void DatabasePool::writeWithoutTransaction(const std::function<void(Database&)>& block) {
    std::lock_guard lk(writerMutex_);
    block(*writer_);
}

// MARK: DatabaseManager

DatabaseManager::DatabaseManager(std::filesystem::path dbPath, NotificationCenter* notifications)
    : dbPath_(std::move(dbPath)), notifications_(notifications) {}

bool DatabaseManager::isOpen() const {
    std::lock_guard lk(mutex_);
    return pool_ != nullptr;
}

std::shared_ptr<DatabasePool> DatabaseManager::pool() const {
    std::lock_guard lk(mutex_);
    if (!pool_) throw DatabaseError::notOpened();
    return pool_;
}

void DatabaseManager::open() {
    // Because it is static, it serialises open across every manager in the process, not just this
    // one.
    static std::mutex openMutex;  // opens and closes one at a time
    std::lock_guard serial(openMutex);
    if (isOpen()) return;
    if (dbPath_.empty())
        throw DatabaseError::failedToOpen("no application-support directory (set HOME or KAVIO_HOME)");

    createPrivateDirectories(dbPath_.parent_path());

    std::shared_ptr<DatabasePool> pool;
    try {
        struct stat st {};
        if (::stat(dbPath_.c_str(), &st) != 0) {
            // Made here so the file and its -wal/-shm companions are private.
            FileDescriptor fd(::open(dbPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            // EEXIST means the file appeared between stat and open, and it is then used as found.
            if (fd) {
                ::fchmod(fd.get(), 0600);
            } else if (errno != EEXIST) {
                throw DatabaseError::failedToOpen(std::string("unable to create database file: ") +
                                                  std::strerror(errno));
            }
        } else if (!S_ISREG(st.st_mode)) {
            throw DatabaseError::failedToOpen("not a regular file: " + dbPath_.string());
        }
        checkNotTruncated(dbPath_.string());
        pool = std::make_shared<DatabasePool>(dbPath_.string(), 4);
    } catch (const SQLiteError& e) {
        throw DatabaseError::failedToOpen(e.message());
    }

    // The pool is published only once the schema is current: a manager left
    // open on a half-migrated schema would let the next open() and every
    // store go ahead on tables that are not there.
    std::vector<std::string> applied;
    try {
        // No transaction is wrapped around this call, because runMigrations opens one per
        // migration itself.
        pool->writeWithoutTransaction([&](Database& db) { applied = runMigrations(db); });
    } catch (const DatabaseError& e) {
        // Every failure becomes migrationFailed and keeps its message; one already of that kind
        // passes through unchanged.
        if (e.kind() == DatabaseError::Kind::migrationFailed) throw;
        throw DatabaseError::migrationFailed(e.what());
    } catch (const SQLiteError& e) {
        throw DatabaseError::migrationFailed(e.message());
    } catch (const std::exception& e) {
        throw DatabaseError::migrationFailed(e.what());
    }
    {
        std::lock_guard lk(mutex_);
        pool_ = pool;
        lastApplied_ = applied;
    }
    if (notifications_) notifications_->postOnMain(kDatabaseReadyNotification);
}

void DatabaseManager::close() {
    std::lock_guard lk(mutex_);
    // After this, pool() throws notOpened, while pools already handed out stay usable.
    pool_.reset();  // connections close when the last user lets go
}

uint64_t DatabaseManager::databaseFileSize() const {
    struct stat st {};
    // Only the main file counts; an unset path or a missing file gives 0.
    if (dbPath_.empty() || ::stat(dbPath_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void DatabaseManager::vacuum() {
    pool()->writeWithoutTransaction([](Database& db) { db.execute("VACUUM"); });
}

bool DatabaseManager::checkIntegrity() {
    return read([](Database& db) {
        auto& st = db.cached("PRAGMA integrity_check");
        // Only a first row reading exactly ok counts as intact; any problem report, NULL or empty
        // result gives false.
        bool ok = st.step() && !st.columnIsNull(0) && st.columnText(0) == "ok";
        st.reset();
        return ok;
    });
}

std::vector<std::string> DatabaseManager::appliedMigrations() {
    return read([](Database& db) { return recordedMigrations(db); });
}

std::vector<std::string> DatabaseManager::migrationsAppliedByLastOpen() const {
    std::lock_guard lk(mutex_);
    // Empty before the first successful open, and also when that open found the schema already
    // current.
    return lastApplied_;
}

std::vector<std::string> DatabaseManager::migrationIdentifiers() {
    std::vector<std::string> ids;
    // Listed in run order, whether or not each has been applied.
    for (const auto& m : migrations()) ids.push_back(m.identifier);
    return ids;
}

}  // namespace kavio
