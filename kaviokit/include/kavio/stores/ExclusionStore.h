#pragma once
// Access to the exclusions table. No cache and no de-duplication: adding
// the same value twice stores two rows; removal by kind and value deletes
// them all. The in-memory view used while capturing belongs to
// ExclusionManager. Thread-safe; database errors reach the caller unchanged
// (DatabaseError::failedToOpen("Database not opened") before open()).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/database/Schema.h"
#include "kavio/models/Exclusion.h"

namespace kavio {

class DatabaseManager;

class ExclusionStore {
public:
    explicit ExclusionStore(DatabaseManager& database) : database_(database) {}

    // Inserts the record; an id that exists already fails (no replace).
    void addExclusion(const Exclusion& exclusion);
    Exclusion addAppExclusion(const std::string& applicationId);
    Exclusion addDomainExclusion(const std::string& domain);  // stored lower-cased

    std::optional<Exclusion> fetch(const std::string& id);
    std::vector<Exclusion> fetchAll();                         // newest first
    std::vector<Exclusion> fetch(Schema::ExclusionType type);  // by value, ascending
    std::vector<Exclusion> fetchAppExclusions();
    std::vector<Exclusion> fetchDomainExclusions();

    bool exists(Schema::ExclusionType type, const std::string& value);  // exact value
    bool isAppExcluded(const std::string& applicationId);             // exact, case-sensitive
    bool isDomainExcluded(const std::string& domain);                    // lower-cased first
    int64_t count();
    int64_t count(Schema::ExclusionType type);

    bool remove(const std::string& id);  // true when a row was deleted
    int64_t remove(Schema::ExclusionType type, const std::string& value);
    int64_t removeAppExclusion(const std::string& applicationId);
    // The value exactly as given: callers pass lower-case domains.
    int64_t removeDomainExclusion(const std::string& domain);
    int64_t removeAll(Schema::ExclusionType type);
    int64_t removeAll();

    DatabaseManager& database() const { return database_; }

private:
    DatabaseManager& database_;
};

}  // namespace kavio
