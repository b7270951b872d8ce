/*
 * Builds the message for each kind of database error by prefixing the detail; notFound ignores the
 * detail, and a value outside the listed kinds returns the detail unchanged.
 */
#include "kavio/database/DatabaseError.h"

namespace kavio {

std::string DatabaseError::describe(Kind k, const std::string& m) {
    switch (k) {
        case Kind::failedToOpen: return "Failed to open database: " + m;
        case Kind::migrationFailed: return "Migration failed: " + m;
        case Kind::queryFailed: return "Query failed: " + m;
        case Kind::insertFailed: return "Insert failed: " + m;
        case Kind::updateFailed: return "Update failed: " + m;
        case Kind::deleteFailed: return "Delete failed: " + m;
        case Kind::invalidData: return "Invalid data: " + m;
        case Kind::notFound: return "Record not found";
    }
    return m;
}

}  // namespace kavio
