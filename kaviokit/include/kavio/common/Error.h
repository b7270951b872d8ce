#pragma once
// Common base of every error the library throws. Each error enumeration is
// one subclass carrying its case, payload and fixed description, built on
// ErrorOf (ErrorOf.h).

#include <stdexcept>
#include <string>

namespace kavio {

class Error : public std::runtime_error {
public:
    Error(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    // "com.kavio.<Type>" style domain and the case's code, for peers that
    // carry errors across a process boundary.
    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    std::string description() const { return what(); }

private:
    std::string domain_;
    int code_;
};

}  // namespace kavio
