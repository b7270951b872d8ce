#pragma once
#include <exception>
#include <string>

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class SearchErrorKind { databaseError = 0, invalidFilter, emptyQuery };

// Errors of the search subsystem, each with its fixed description.
class SearchError : public ErrorOf<SearchError, SearchErrorKind> {
public:
    // "Database error: " + the underlying error's description.
    static SearchError databaseError(const std::exception& underlying);
    static SearchError invalidFilter(const std::string& reason);
    static SearchError emptyQuery();

    static constexpr const char* errorDomain = "com.kavio.SearchError";
    static std::string describe(Kind k, const std::string& payload);

private:
    using ErrorOf::ErrorOf;
};

}  // namespace kavio
