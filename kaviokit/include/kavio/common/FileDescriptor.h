#pragma once
// The owner of one open file descriptor, which it closes when it goes.
// Move-only. Closing on destruction or reset() is quiet and leaves errno as
// it was, so a caller's errno survives the unwinding; close() is for the
// places that must know whether closing worked (after writing, where close
// may be the first to report a failed write).
//
// Not thread-safe: one owner uses it at a time.

#include <utility>

namespace kavio {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    // Takes `fd` over; a negative value (a failed open) holds nothing.
    explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    // The descriptor, or -1.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; -1 when none was held.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd` over instead.
    void reset(int fd = -1) noexcept;
    // Closes the descriptor held: 0, or -1 with errno set. Nothing is held
    // afterwards either way (Linux frees the descriptor even when close
    // reports an error, so it must not be closed again). 0 when none was held.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace kavio
