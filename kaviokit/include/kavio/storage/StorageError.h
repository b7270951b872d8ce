#pragma once
#include <string>

#include "kavio/common/Error.h"

namespace kavio {

class StorageError : public Error {
public:
    enum class Kind { directoryCreationFailed = 0, saveFailed, deleteFailed, fileNotFound, invalidPath, insufficientDiskSpace };

    static StorageError directoryCreationFailed(const std::string& m) { return {Kind::directoryCreationFailed, m}; }
    static StorageError saveFailed(const std::string& m) { return {Kind::saveFailed, m}; }
    static StorageError deleteFailed(const std::string& m) { return {Kind::deleteFailed, m}; }
    static StorageError fileNotFound(const std::string& m) { return {Kind::fileNotFound, m}; }
    static StorageError invalidPath(const std::string& m) { return {Kind::invalidPath, m}; }
    static StorageError insufficientDiskSpace() { return {Kind::insufficientDiskSpace, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    StorageError(Kind k, const std::string& m);
    Kind kind_;
    std::string message_;
};

}  // namespace kavio
