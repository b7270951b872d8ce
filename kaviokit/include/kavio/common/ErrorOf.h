#pragma once
// The shared body of the library's error enumerations. Each enumeration is
// one subclass, `class XError : public ErrorOf<XError, XErrorKind>`, that
// keeps its case (`kind()`, `XError::Kind`) and what the case was made
// with (`payload()`: a path, a reason, a message; empty for cases that take
// nothing). The subclass names its domain
// (`static constexpr const char* errorDomain`) and the text of each case
// (`static ... describe(Kind, const std::string& payload)`, or
// `describe(Kind)` when no case takes anything); the code is the case's raw
// value. Its factories make cases through the constructor, which it
// inherits privately (`using ErrorOf::ErrorOf;`).

#include <string>
#include <utility>

#include "kavio/common/Error.h"

namespace kavio {

template <class Self, class KindT>
class ErrorOf : public Error {
public:
    using Kind = KindT;

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

protected:
    ErrorOf(Kind kind, std::string payload)
        : Error(Self::errorDomain, static_cast<int>(kind), describeCase(kind, payload)),
          kind_(kind),
          payload_(std::move(payload)) {}
    // A case whose text the subclass worded itself.
    ErrorOf(Kind kind, std::string payload, const std::string& message)
        : Error(Self::errorDomain, static_cast<int>(kind), message), kind_(kind), payload_(std::move(payload)) {}

private:
    static std::string describeCase(Kind kind, const std::string& payload) {
        if constexpr (requires { Self::describe(kind, payload); }) return Self::describe(kind, payload);
        else return Self::describe(kind);
    }

    Kind kind_;
    std::string payload_;
};

}  // namespace kavio
