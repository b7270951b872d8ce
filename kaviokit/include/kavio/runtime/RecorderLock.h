#pragma once
// One recorder per history: an advisory lock (flock) on record.lock in the
// history's folder, which the kernel releases when the holder ends however
// it ends. The file holds the holder's pid, only for messages.
//
// An instance holds the lock for its lifetime; holder() asks without taking
// it (for an instant, during which a recorder starting retries). Both may
// be used from any thread.

#include <filesystem>
#include <optional>

namespace kavio {

class RecorderLock {
public:
    static constexpr const char* fileName = "record.lock";

    // Creates the folder (private) and takes the lock. Throws
    // std::runtime_error "already recording (pid N)" when another holder
    // has it, or one naming the file when it cannot be opened.
    explicit RecorderLock(const std::filesystem::path& folder);
    ~RecorderLock();
    RecorderLock(const RecorderLock&) = delete;
    RecorderLock& operator=(const RecorderLock&) = delete;

    struct Holder {
        long pid = 0;  // 0 when the file names none
    };
    // The recorder holding the lock of `folder` now, if any. Creates
    // nothing: a history without the file has no recorder.
    static std::optional<Holder> holder(const std::filesystem::path& folder);

private:
    int fd_ = -1;
};

}  // namespace kavio
