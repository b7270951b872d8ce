#pragma once
#include <string>

#include "kavio/common/Error.h"

namespace kavio {

// The persistence layer's errors, each with its fixed description.
class DatabaseError : public Error {
public:
    enum class Kind {
        failedToOpen = 0,
        migrationFailed,
        queryFailed,
        insertFailed,
        updateFailed,
        deleteFailed,
        invalidData,
        notFound,
    };

    static DatabaseError failedToOpen(const std::string& m) { return {Kind::failedToOpen, m}; }
    static DatabaseError migrationFailed(const std::string& m) { return {Kind::migrationFailed, m}; }
    static DatabaseError queryFailed(const std::string& m) { return {Kind::queryFailed, m}; }
    static DatabaseError insertFailed(const std::string& m) { return {Kind::insertFailed, m}; }
    static DatabaseError updateFailed(const std::string& m) { return {Kind::updateFailed, m}; }
    static DatabaseError deleteFailed(const std::string& m) { return {Kind::deleteFailed, m}; }
    static DatabaseError invalidData(const std::string& m) { return {Kind::invalidData, m}; }
    static DatabaseError notFound() { return {Kind::notFound, {}}; }
    static DatabaseError notOpened() { return failedToOpen("Database not opened"); }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    DatabaseError(Kind k, const std::string& m);
    static std::string describe(Kind k, const std::string& m);
    Kind kind_;
    std::string message_;
};

}  // namespace kavio
