/*
 * Starts and stops a test's own machine parts: an Xvfb server on a free display number, a tmpfs
 * whose free space a ballast file sets, and a loop-mounted ext4 image that can be forced into a
 * file-system error and mounted again. Each class records in pid_ or mounted_ whether setup
 * worked, so its destructor undoes only what was done. runCommand's error text is kept in error_
 * for the test to report.
 */
#include "TestMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kavio::test {

// A number counts as taken when its lock file or its socket exists. Numbers from `from` up to
// `from` + 499 are tried, e.g. 300 to 799.
int freeDisplayNumber(int from) {
    for (int n = from; n < from + 500; ++n) {
        std::error_code ec;
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) continue;
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) continue;
        return n;
    }
    throw std::runtime_error("no free X display number");
}

PrivateXServer::PrivateXServer(int width, int height) {
    number_ = freeDisplayNumber();
    const std::string display = ":" + std::to_string(number_);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, the standard streams go to /dev/null. _exit(127) is reached only when execlp
    // fails.
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A fresh connection is tried every 20 ms for up to 15 seconds. On timeout the child is
    // killed, so started() reports false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        bool up = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        if (up) return;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
}

PrivateXServer::~PrivateXServer() { kill(); }

// Setting pid_ to -1 makes a later call, such as the destructor's after an explicit kill, return
// at once. The lock and socket files are removed here because SIGKILL lets Xvfb do nothing itself.
void PrivateXServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ec;
    fs::remove("/tmp/.X" + std::to_string(number_) + "-lock", ec);
    fs::remove("/tmp/.X11-unix/X" + std::to_string(number_), ec);
}

SmallDisk::SmallDisk(const std::string& size) : mountPoint_(dir_ / "disk") {
    fs::create_directories(mountPoint_);
    auto r = runCommand("mount -t tmpfs -o size=" + size + ",mode=0700 kavio-test-disk '" + mountPoint_.string() + "'");
    mounted_ = r.status == 0;
    error_ = r.err;
}

SmallDisk::~SmallDisk() {
    if (ballast_ >= 0) ::close(ballast_);
    if (mounted_) runCommand("umount -l '" + mountPoint_.string() + "'");
}

uint64_t SmallDisk::freeBytes() const {
    struct statvfs sv {};
    ::statvfs(mountPoint_.c_str(), &sv);
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

bool SmallDisk::leaveFree(uint64_t bytes) {
    if (ballast_ < 0) ballast_ = ::open((mountPoint_ / "ballast").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (ballast_ < 0) return false;
    off_t size = ::lseek(ballast_, 0, SEEK_END);
    // The ballast counts as reclaimable: target = size + free - wanted. For example, a 10 MB
    // ballast with 6 MB free and 2 MB wanted gives 14 MB. The target is clamped at zero.
    off_t target = std::max<off_t>(0, size + static_cast<off_t>(freeBytes()) - static_cast<off_t>(bytes));
    if (target > size) return ::posix_fallocate(ballast_, 0, target) == 0;
    return ::ftruncate(ballast_, target) == 0;
}

FailingDisk::FailingDisk(const std::string& size) : image_(dir_ / "disk.img"), mountPoint_(dir_ / "disk") {
    fs::create_directories(mountPoint_);
    auto r = runCommand("truncate -s " + size + " '" + image_.string() + "' && mkfs.ext4 -q -F '" + image_.string() + "'");
    if (r.status != 0) {
        error_ = r.err;
        return;
    }
    mount();
}

FailingDisk::~FailingDisk() {
    if (mounted_) runCommand("umount -l '" + mountPoint_.string() + "'");
}

bool FailingDisk::mount() {
    auto r = runCommand("mount -o loop,errors=remount-ro '" + image_.string() + "' '" + mountPoint_.string() +
                        "' && chmod 0700 '" + mountPoint_.string() + "'");
    mounted_ = r.status == 0;
    error_ = r.err;
    return mounted_;
}

bool FailingDisk::goReadOnly() {
    // The kernel names the file system after its loop device.
    auto source = runCommand("findmnt -no SOURCE '" + mountPoint_.string() + "'");
    if (source.status != 0) return false;
    // Only the file name of the first output line is kept to build the sysfs path.
    const auto device = fs::path(source.out.substr(0, source.out.find('\n'))).filename().string();
    // Grouped: runCommand redirects the whole line's output, which would
    // take the place of the echo's own redirection.
    auto r = runCommand("{ sync -f '" + mountPoint_.string() + "' && echo kavio-test > /sys/fs/ext4/" + device +
                        "/trigger_fs_error; }");
    if (r.status != 0) {
        error_ = r.err;
        return false;
    }
    return true;
}

bool FailingDisk::remount() {
    if (mounted_) runCommand("umount '" + mountPoint_.string() + "'");
    // mounted_ is cleared whatever umount returns, so the result rests on mount() alone.
    mounted_ = false;
    return mount();
}

}  // namespace kavio::test
