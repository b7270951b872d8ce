/*
 * Builds SearchError values of three kinds. describe puts a prefix before the payload for
 * databaseError and invalidFilter, and ignores the payload for emptyQuery.
 */
#include "kavio/search/SearchError.h"

namespace kavio {

std::string SearchError::describe(Kind k, const std::string& payload) {
    switch (k) {
        case Kind::databaseError: return "Database error: " + payload;
        case Kind::invalidFilter: return "Invalid filter: " + payload;
        case Kind::emptyQuery: return "Search query cannot be empty";
    }
    // Reached only for a Kind value outside the listed cases, in which case the message is empty.
    return {};
}

SearchError SearchError::databaseError(const std::exception& underlying) {
    return {Kind::databaseError, underlying.what()};
}
SearchError SearchError::invalidFilter(const std::string& reason) { return {Kind::invalidFilter, reason}; }
SearchError SearchError::emptyQuery() { return {Kind::emptyQuery, {}}; }

}  // namespace kavio
