#pragma once
#include <string>

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class DatabaseErrorKind {
    failedToOpen = 0,
    migrationFailed,
    queryFailed,
    insertFailed,
    updateFailed,
    deleteFailed,
    invalidData,
    notFound,
};

// The persistence layer's errors, each with its fixed description.
class DatabaseError : public ErrorOf<DatabaseError, DatabaseErrorKind> {
public:
    static DatabaseError failedToOpen(const std::string& m) { return {Kind::failedToOpen, m}; }
    static DatabaseError migrationFailed(const std::string& m) { return {Kind::migrationFailed, m}; }
    static DatabaseError queryFailed(const std::string& m) { return {Kind::queryFailed, m}; }
    static DatabaseError insertFailed(const std::string& m) { return {Kind::insertFailed, m}; }
    static DatabaseError updateFailed(const std::string& m) { return {Kind::updateFailed, m}; }
    static DatabaseError deleteFailed(const std::string& m) { return {Kind::deleteFailed, m}; }
    static DatabaseError invalidData(const std::string& m) { return {Kind::invalidData, m}; }
    static DatabaseError notFound() { return {Kind::notFound, {}}; }
    static DatabaseError notOpened() { return failedToOpen("Database not opened"); }

    static constexpr const char* errorDomain = "com.kavio.DatabaseError";
    static std::string describe(Kind k, const std::string& m);

    const std::string& message() const noexcept { return payload(); }

private:
    using ErrorOf::ErrorOf;
};

}  // namespace kavio
