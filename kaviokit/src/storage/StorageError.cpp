/*
 * Turns a storage error kind and its detail into a readable message.
 */
#include "kavio/storage/StorageError.h"

namespace kavio {

std::string StorageError::describe(Kind k, const std::string& m) {
    switch (k) {
        case Kind::directoryCreationFailed: return "Failed to create directory: " + m;
        case Kind::saveFailed: return "Failed to save file: " + m;
        case Kind::deleteFailed: return "Failed to delete file: " + m;
        case Kind::fileNotFound: return "File not found: " + m;
        case Kind::invalidPath: return "Invalid path: " + m;
        case Kind::insufficientDiskSpace: return "Insufficient disk space";
    }
    // Reached only for a value outside the listed kinds; the detail is returned unchanged.
    return m;
}

}  // namespace kavio
