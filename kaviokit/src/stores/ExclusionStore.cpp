/*
 * Stores exclusion rules in the exclusions table and answers lookups, counts and removals over
 * them. Each rule is created by `Exclusion::app` or `Exclusion::domain`. Every method runs inside
 * one `database_.read` or `database_.write` call, whose lambda receives the `Database`. The app
 * and domain helpers all pass through the generic `fetch`, `exists` and `remove` overloads, which
 * match on `Schema::text(type)`. Rows are decoded through `queryRecords`, so one row that cannot
 * be decoded fails the whole read.
 */
#include "kavio/stores/ExclusionStore.h"

#include "kavio/database/DatabaseManager.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

// Fixes the record type to `Exclusion`, so the queries below pass only SQL and arguments.
template <class... A>
std::vector<Exclusion> query(Database& db, std::string_view sql, const A&... args) {
    return queryRecords<Exclusion>(db, sql, args...);
}

}  // namespace

void ExclusionStore::addExclusion(const Exclusion& exclusion) {
    database_.write([&](Database& db) {
        // The insert statement is cached by its SQL text, so repeated adds reuse one prepared
        // statement; `bindColumns` fills its parameters before each run.
        auto& st = db.cached(Exclusion::insertSQL());
        exclusion.bindColumns(st);
        st.run();
    });
}

// Returns the record built by `Exclusion::app`, so the caller gets the same id and fields that
// were written.
Exclusion ExclusionStore::addAppExclusion(const std::string& applicationId) {
    Exclusion e = Exclusion::app(applicationId);
    addExclusion(e);
    return e;
}

Exclusion ExclusionStore::addDomainExclusion(const std::string& domain) {
    Exclusion e = Exclusion::domain(domain);
    addExclusion(e);
    return e;
}

// Yields the first matching row, or `nullopt` when no row has that id.
std::optional<Exclusion> ExclusionStore::fetch(const std::string& id) {
    return database_.read([&](Database& db) -> std::optional<Exclusion> {
        auto rows = query(db, "SELECT * FROM exclusions WHERE id = ?", id);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

std::vector<Exclusion> ExclusionStore::fetchAll() {
    // Newest rules come first by `createdAt`, unlike the per-type fetch below, which sorts by
    // value.
    return database_.read([](Database& db) { return query(db, "SELECT * FROM exclusions ORDER BY createdAt DESC"); });
}

// Rows of one type, sorted by their value in ascending text order.
std::vector<Exclusion> ExclusionStore::fetch(Schema::ExclusionType type) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM exclusions WHERE type = ? ORDER BY value ASC", Schema::text(type));
    });
}

std::vector<Exclusion> ExclusionStore::fetchAppExclusions() { return fetch(Schema::ExclusionType::app); }

std::vector<Exclusion> ExclusionStore::fetchDomainExclusions() { return fetch(Schema::ExclusionType::domain); }

bool ExclusionStore::exists(Schema::ExclusionType type, const std::string& value) {
    return database_.read([&](Database& db) {
        // A missing scalar counts as zero matches, so the result is false rather than an error.
        return db.scalarInt64("SELECT COUNT(*) FROM exclusions WHERE type = ? AND value = ?", Schema::text(type), value)
                   .value_or(0) > 0;
    });
}

bool ExclusionStore::isAppExcluded(const std::string& applicationId) {
    return exists(Schema::ExclusionType::app, applicationId);
}

bool ExclusionStore::isDomainExcluded(const std::string& domain) {
    // The domain is lowercased before the comparison, so a stored domain matches only if it was
    // stored in lower case; app ids are compared exactly as given.
    return exists(Schema::ExclusionType::domain, lowercased(domain));
}

int64_t ExclusionStore::count() {
    return database_.read([](Database& db) { return db.scalarInt64("SELECT COUNT(*) FROM exclusions").value_or(0); });
}

int64_t ExclusionStore::count(Schema::ExclusionType type) {
    return database_.read([&](Database& db) {
        return db.scalarInt64("SELECT COUNT(*) FROM exclusions WHERE type = ?", Schema::text(type)).value_or(0);
    });
}

// `changes()` counts the rows removed by the delete just run, so the result is true only when a
// row with that id existed.
bool ExclusionStore::remove(const std::string& id) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM exclusions WHERE id = ?", id);
        return db.changes() > 0;
    });
}

// Returns how many rows matched both type and value, and 0 when none did.
int64_t ExclusionStore::remove(Schema::ExclusionType type, const std::string& value) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM exclusions WHERE type = ? AND value = ?", Schema::text(type), value);
        return db.changes();
    });
}

int64_t ExclusionStore::removeAppExclusion(const std::string& applicationId) {
    return remove(Schema::ExclusionType::app, applicationId);
}

int64_t ExclusionStore::removeDomainExclusion(const std::string& domain) {
    return remove(Schema::ExclusionType::domain, domain);
}

// Clears every rule of one type and returns the number of rows deleted.
int64_t ExclusionStore::removeAll(Schema::ExclusionType type) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM exclusions WHERE type = ?", Schema::text(type));
        return db.changes();
    });
}

// Deletes rules of every type and reports how many rows went.
int64_t ExclusionStore::removeAll() {
    return database_.write([](Database& db) {
        db.execute("DELETE FROM exclusions");
        return db.changes();
    });
}

}  // namespace kavio
