#pragma once
#include <string>

#include "kavio/common/Error.h"

namespace kavio {

// Errors of the search subsystem, each with its fixed description.
class SearchError : public Error {
public:
    enum class Kind { databaseError = 0, invalidFilter, emptyQuery };

    // "Database error: " + the underlying error's description.
    static SearchError databaseError(const std::exception& underlying);
    static SearchError invalidFilter(const std::string& reason);
    static SearchError emptyQuery();

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    SearchError(Kind k, std::string payload);
    static std::string describe(Kind k, const std::string& payload);
    Kind kind_;
    std::string payload_;
};

}  // namespace kavio
