#pragma once
// A thin owner of SQLite connections and statements. Every SQLite failure
// becomes a SQLiteError here, once, with SQLite's own message.
// A Database (connection) is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavio/common/ErrorOf.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavio {

// An error reported by SQLite itself (syntax, constraint, I/O, corruption).
// Its kind and code are SQLite's result code, its payload SQLite's message.
class SQLiteError : public ErrorOf<SQLiteError, int> {
public:
    SQLiteError(int resultCode, std::string message) : ErrorOf(resultCode, std::move(message)) {}
    int resultCode() const noexcept { return code(); }
    int primaryResultCode() const noexcept { return code() & 0xFF; }
    const std::string& message() const noexcept { return payload(); }
    bool isConstraintViolation() const noexcept { return primaryResultCode() == 19; }

    static constexpr const char* errorDomain = "com.kavio.SQLite";
    static std::string describe(int resultCode, const std::string& message);
};

class Statement;

// One row of a statement being stepped; columns are found by name.
class Row {
public:
    explicit Row(Statement& st) : st_(st) {}
    int index(std::string_view column) const;  // -1 when the row has no such column
    bool has(std::string_view column) const { return index(column) >= 0; }
    bool isNull(std::string_view column) const;

    // Required values: a missing or NULL column throws DatabaseError::invalidData.
    int64_t int64(std::string_view column) const;
    double real(std::string_view column) const;
    std::string text(std::string_view column) const;
    bool boolean(std::string_view column) const;
    // Optional values: missing or NULL reads as nothing.
    std::optional<int64_t> optionalInt64(std::string_view column) const;
    std::optional<std::string> optionalText(std::string_view column) const;

private:
    int required(std::string_view column) const;
    Statement& st_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, std::nullptr_t);
    void bind(int index, int64_t v);
    void bind(int index, int v) { bind(index, static_cast<int64_t>(v)); }
    void bind(int index, uint32_t v) { bind(index, static_cast<int64_t>(v)); }
    void bind(int index, bool v) { bind(index, static_cast<int64_t>(v ? 1 : 0)); }
    void bind(int index, double v);
    void bind(int index, std::string_view v);
    void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
    void bind(int index, const char* v) { bind(index, std::string_view(v)); }
    template <class T>
    void bind(int index, const std::optional<T>& v) {
        if (v) bind(index, *v);
        else bind(index, nullptr);
    }
    template <class... A>
    Statement& bindAll(const A&... args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset();  // also clears bindings

    int columnCount() const;
    const char* columnName(int i) const;
    int columnIndex(std::string_view name) const;
    bool columnIsNull(int i) const;
    bool columnIsText(int i) const;
    int64_t columnInt64(int i) const;
    double columnDouble(int i) const;
    std::string columnText(int i) const;
    Row row() { return Row(*this); }

private:
    [[noreturn]] void fail(int rc) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::vector<std::string> names_;
};

enum class OpenMode { readWrite, readOnly };

class Database {
public:
    Database(const std::string& path, OpenMode mode);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without arguments.
    void execute(std::string_view sql);
    // Runs one statement with arguments, ignoring rows.
    template <class... A>
    void execute(std::string_view sql, const A&... args) {
        cached(sql).bindAll(args...).run();
    }
    // A prepared statement kept for reuse on this connection, reset and unbound.
    Statement& cached(std::string_view sql);
    // The first column of the first row, when there is one.
    template <class... A>
    std::optional<int64_t> scalarInt64(std::string_view sql, const A&... args) {
        auto& st = cached(sql).bindAll(args...);
        std::optional<int64_t> v;
        if (st.step() && !st.columnIsNull(0)) v = st.columnInt64(0);
        st.reset();
        return v;
    }
    template <class... A>
    std::optional<std::string> scalarText(std::string_view sql, const A&... args) {
        auto& st = cached(sql).bindAll(args...);
        std::optional<std::string> v;
        if (st.step() && !st.columnIsNull(0)) v = st.columnText(0);
        st.reset();
        return v;
    }

    int64_t changes() const;
    bool isInTransaction() const;
    // SQLite opened the file read-only (the file or its disk cannot be
    // written): every write will fail.
    bool isReadOnly() const;
    // Rolls back an open transaction, swallowing errors: used while another
    // error is already on its way out.
    void rollbackQuietly() noexcept;
    bool tableExists(std::string_view name);
    // Names of the table's columns from PRAGMA table_info (text names only).
    std::vector<std::string> columnNames(std::string_view table);
    sqlite3* handle() const { return db_; }
    void clearStatementCache() { cache_.clear(); }

private:
    // Looked up by string_view without building a string on every query.
    struct SqlHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>, SqlHash, std::equal_to<>> cache_;
};

}  // namespace kavio
