#pragma once
// One recorder per history: an advisory lock on "record.lock" in the
// history's folder, which the kernel releases when the process ends however
// it ends. The file holds the recorder's pid for the messages of others.
//
// An instance holds the lock for its lifetime; holder() asks without taking
// it (for an instant, during which a recorder starting retries). Both may be
// used from any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "kavio/common/FileDescriptor.h"

namespace kavio {

class RecorderLock {
public:
    // Takes the lock; throws std::runtime_error "already recording (pid N)"
    // when another process holds it, or when the file cannot be made.
    explicit RecorderLock(const std::filesystem::path& dataDirectory);
    ~RecorderLock();
    RecorderLock(const RecorderLock&) = delete;
    RecorderLock& operator=(const RecorderLock&) = delete;

    // The pid of the process recording this history now (0 when its file
    // names none); absent when none does (or the folder has never been
    // recorded into). Creates nothing; never throws.
    static std::optional<pid_t> holder(const std::filesystem::path& dataDirectory);

    static std::filesystem::path path(const std::filesystem::path& dataDirectory) {
        return dataDirectory / "record.lock";
    }

private:
    FileDescriptor fd_;  // holds the lock while open
};

}  // namespace kavio
