#pragma once
#include <string>

#include "kavio/common/ErrorOf.h"

namespace kavio {

enum class StorageErrorKind {
    directoryCreationFailed = 0,
    saveFailed,
    deleteFailed,
    fileNotFound,
    invalidPath,
    insufficientDiskSpace
};

class StorageError : public ErrorOf<StorageError, StorageErrorKind> {
public:
    static StorageError directoryCreationFailed(const std::string& m) { return {Kind::directoryCreationFailed, m}; }
    static StorageError saveFailed(const std::string& m) { return {Kind::saveFailed, m}; }
    static StorageError deleteFailed(const std::string& m) { return {Kind::deleteFailed, m}; }
    static StorageError fileNotFound(const std::string& m) { return {Kind::fileNotFound, m}; }
    static StorageError invalidPath(const std::string& m) { return {Kind::invalidPath, m}; }
    static StorageError insufficientDiskSpace() { return {Kind::insufficientDiskSpace, {}}; }

    static constexpr const char* errorDomain = "com.kavio.StorageError";
    static std::string describe(Kind k, const std::string& m);

    const std::string& message() const noexcept { return payload(); }

private:
    using ErrorOf::ErrorOf;
};

}  // namespace kavio
