#include "kavio/storage/StorageError.h"

namespace kavio {
namespace {
std::string describe(StorageError::Kind k, const std::string& m) {
    using K = StorageError::Kind;
    switch (k) {
        case K::directoryCreationFailed: return "Failed to create directory: " + m;
        case K::saveFailed: return "Failed to save file: " + m;
        case K::deleteFailed: return "Failed to delete file: " + m;
        case K::fileNotFound: return "File not found: " + m;
        case K::invalidPath: return "Invalid path: " + m;
        case K::insufficientDiskSpace: return "Insufficient disk space";
    }
    return m;
}
}  // namespace

StorageError::StorageError(Kind k, const std::string& m)
    : Error("com.kavio.StorageError", static_cast<int>(k), describe(k, m)), kind_(k), message_(m) {}

}  // namespace kavio
