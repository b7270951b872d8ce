#pragma once
// Parts of a machine a test makes for itself: an X server of its own (no
// window manager on it), a small disk that can be filled, and a disk that
// fails and goes read-only under a running program.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace kavio::test {

// The first X display number from `from` on that no server holds.
int freeDisplayNumber(int from = 300);

// An Xvfb server of the test's own on a free display number, with no window
// manager; killed when the scope ends.
class PrivateXServer {
public:
    PrivateXServer(int width = 800, int height = 600);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string display() const { return ":" + std::to_string(number_); }
    void kill();

private:
    pid_t pid_ = -1;
    int number_ = 0;
};

// A tmpfs of its own, unmounted when the scope ends (mounting needs root or
// CAP_SYS_ADMIN: check mounted()).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return mountPoint_; }

    uint64_t freeBytes() const;
    // Grows or shrinks a ballast file until about `bytes` are free; false
    // when the ballast cannot be sized.
    bool leaveFree(uint64_t bytes);

private:
    TempDir dir_;
    fs::path mountPoint_;
    bool mounted_ = false;
    std::string error_;
    int ballast_ = -1;
};

// An ext4 file system in an image file on a loop device, mounted with
// errors=remount-ro as a distribution mounts its disks. goReadOnly() makes
// the kernel take a file-system error, as a failing disk does: from then on
// every write, through files already open too, fails with EROFS or EIO.
// remount() mounts it again, writable (needs root, loop devices and ext4:
// check mounted()).
class FailingDisk {
public:
    explicit FailingDisk(const std::string& size);
    ~FailingDisk();
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return mountPoint_; }

    // Writes what is written so far to the disk, then fails the file system.
    bool goReadOnly();
    bool remount();

private:
    bool mount();
    TempDir dir_;
    fs::path image_;
    fs::path mountPoint_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kavio::test
