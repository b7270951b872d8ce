/*
 * Wraps the SQLite C API in three cooperating classes. Statement owns one prepared statement: it
 * binds parameters, steps through rows and finds columns by name. Row reads typed values from a
 * Statement by column name. Database owns the connection, runs plain SQL and caches prepared
 * statements by their SQL text. Failures become SQLiteError, which carries the connection's
 * extended result code when it has one. A cached statement is reset before it is handed out again,
 * and the destructor empties the cache before closing, so every statement is finalized first.
 */
#include "kavio/database/SQLite.h"

#include <sqlite3.h>

#include <cstring>

#include "kavio/database/DatabaseError.h"

namespace kavio {

// Builds the message from the code and the text; for example, code 1 with "no such table: t" gives
// "SQLite error 1: no such table: t".
std::string SQLiteError::describe(int resultCode, const std::string& message) {
    return "SQLite error " + std::to_string(resultCode) + ": " + message;
}

// MARK: Row

int Row::index(std::string_view column) const { return st_.columnIndex(column); }

// A column the result does not have counts as NULL here, where required() would throw.
bool Row::isNull(std::string_view column) const {
    int i = index(column);
    return i < 0 || st_.columnIsNull(i);
}

// Every non-optional getter below goes through this function, so a missing column or a NULL
// becomes invalidData instead of a zero or an empty value.
int Row::required(std::string_view column) const {
    int i = index(column);
    if (i < 0) throw DatabaseError::invalidData("missing column " + std::string(column));
    if (st_.columnIsNull(i))
        throw DatabaseError::invalidData("NULL in non-optional column " + std::string(column));
    return i;
}

int64_t Row::int64(std::string_view c) const { return st_.columnInt64(required(c)); }
double Row::real(std::string_view c) const { return st_.columnDouble(required(c)); }
std::string Row::text(std::string_view c) const { return st_.columnText(required(c)); }
// Reads the value as an integer, so any nonzero value is true.
bool Row::boolean(std::string_view c) const { return st_.columnInt64(required(c)) != 0; }

// An absent column and a NULL value both give nullopt; a present value is never rejected.
std::optional<int64_t> Row::optionalInt64(std::string_view c) const {
    int i = index(c);
    if (i < 0 || st_.columnIsNull(i)) return std::nullopt;
    return st_.columnInt64(i);
}

std::optional<std::string> Row::optionalText(std::string_view c) const {
    int i = index(c);
    if (i < 0 || st_.columnIsNull(i)) return std::nullopt;
    return st_.columnText(i);
}

// MARK: Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    // Only the first statement in sql is compiled; anything after it is left in tail and never
    // runs. The persistent flag suits statements that stay in the cache.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt_, &tail);
    if (rc != SQLITE_OK) fail(rc);
    // SQL that is empty or holds only comments prepares without error but yields no statement, so
    // it is rejected here and later calls never get a null handle.
    if (!stmt_) throw SQLiteError(SQLITE_MISUSE, "empty statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Prefers the connection's extended code and falls back to the code of the call when that is zero.
void Statement::fail(int rc) const {
    throw SQLiteError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc,
                      sqlite3_errmsg(db_));
}

void Statement::bind(int i, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK) fail(rc);
}
void Statement::bind(int i, int64_t v) {
    if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) fail(rc);
}
void Statement::bind(int i, double v) {
    if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK) fail(rc);
}
// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may point into a temporary. Parameter indexes
// start at 1.
void Statement::bind(int i, std::string_view v) {
    if (int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable before reporting.
    int ext = sqlite3_extended_errcode(db_);
    std::string msg = sqlite3_errmsg(db_);
    // The reset comes after the code and message are copied, so the report still describes the
    // failed step.
    sqlite3_reset(stmt_);
    throw SQLiteError(ext ? ext : rc, msg);
}

// Steps to the end and discards any rows. It resets and clears bindings on both success and
// failure, so the statement can be reused either way.
void Statement::run() {
    try {
        while (step()) {
        }
    } catch (...) {
        reset();
        throw;
    }
    reset();
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Sets every parameter back to NULL, so a reused statement does not keep the previous caller's
    // values.
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
const char* Statement::columnName(int i) const { return sqlite3_column_name(stmt_, i); }

// Column names are read once and kept. The match is exact and case-sensitive, a column without a
// name is stored as "", and an unknown name gives -1.
int Statement::columnIndex(std::string_view name) const {
    if (names_.empty()) {
        int n = columnCount();
        names_.reserve(n);
        for (int i = 0; i < n; ++i) names_.emplace_back(columnName(i) ? columnName(i) : "");
    }
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i);
    return -1;
}

bool Statement::columnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
bool Statement::columnIsText(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_TEXT; }
int64_t Statement::columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::columnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Statement::columnText(int i) const {
    // The text is fetched before its byte count, so the count matches the converted text. Embedded
    // NULs are kept, and a NULL value gives "".
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// MARK: Database

Database::Database(const std::string& path, OpenMode mode) {
    // NOMUTEX leaves the connection unserialized, so only one thread may use it at a time.
    // EXRESCODE makes the open itself report extended codes.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle that holds the message; it is read, then
        // closed (closing a null handle does nothing).
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SQLiteError(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (the capture service, the command line) may hold the
    // write lock for a moment.
    sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
    cache_.clear();
    sqlite3_close_v2(db_);
}

// Unlike Statement, sqlite3_exec runs every statement in the text in turn. The copy supplies the
// terminating NUL that a string_view lacks.
void Database::execute(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw SQLiteError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc, msg);
    }
}

// The unique_ptr keeps each Statement at a fixed address, so the returned reference stays valid
// for as long as the cache holds the entry.
Statement& Database::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        it->second->reset();
        return *it->second;
    }
    auto st = std::make_unique<Statement>(db_, sql);
    auto& ref = *st;
    cache_.emplace(std::string(sql), std::move(st));
    return ref;
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::isInTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The call gives -1 when there is no "main" database, so only an exact 1 counts as read-only.
bool Database::isReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

// Does nothing outside a transaction and ignores any error, so it can run during cleanup after
// another failure.
void Database::rollbackQuietly() noexcept {
    if (!isInTransaction()) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Database::tableExists(std::string_view name) {
    return scalarInt64("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?",
                       std::string(name))
        .has_value();
}

std::vector<std::string> Database::columnNames(std::string_view table) {
    // The table name is part of the SQL text. An unknown table gives no rows, and so an empty
    // list.
    Statement st(db_, "PRAGMA table_info(" + std::string(table) + ")");
    std::vector<std::string> names;
    int nameIdx = st.columnIndex("name");
    while (st.step()) {
        if (nameIdx >= 0 && st.columnIsText(nameIdx)) names.push_back(st.columnText(nameIdx));
    }
    return names;
}

}  // namespace kavio
