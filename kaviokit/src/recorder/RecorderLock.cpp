/*
 * Holds an exclusive flock on a lock file in the data directory for as long as a RecorderLock
 * lives, so a second recorder on the same history is refused. The holder writes its pid into the
 * file, which lets the refused recorder name it. holder() probes the same file with a non-blocking
 * shared lock to tell whether it is held, and by which pid.
 */
#include "kavio/recorder/RecorderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "kavio/common/FileDescriptor.h"
#include "kavio/common/Paths.h"

namespace kavio {
namespace {

std::optional<pid_t> readPid(int fd) {
    char buf[32] = {};
    // Reads at most 31 bytes from offset 0, so the buffer keeps a terminating zero. "1234\n" gives
    // 1234 because strtol stops at the newline; empty, unreadable or non-positive content gives
    // nullopt.
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

RecorderLock::RecorderLock(const std::filesystem::path& dataDirectory) {
    createPrivateDirectories(dataDirectory);
    const auto file = path(dataDirectory);
    // O_NOFOLLOW refuses a symbolic link at the lock path; mode 0600 applies only when the file is
    // created here.
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    // holder() takes a shared lock for an instant; a recorder starting in
    // that instant tries again rather than report a recorder that is none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool locked = false;
    // While flock reports the lock held (EWOULDBLOCK), it retries every 10 ms until 500 ms have
    // passed.
    while (!(locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!locked) {
        auto pid = readPid(fd.get());
        throw std::runtime_error(pid ? "already recording (pid " + std::to_string(*pid) + ")"
                                     : std::string("already recording"));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid only serves the message of a second recorder.
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    // The descriptor stays open in fd_ for the object's lifetime, since closing it releases the
    // flock.
    fd_ = std::move(fd);
}

RecorderLock::~RecorderLock() = default;

std::optional<pid_t> RecorderLock::holder(const std::filesystem::path& dataDirectory) {
    const auto file = path(dataDirectory);
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::optional<pid_t> pid;
    // A lock we can take is nobody's.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        pid = readPid(fd.get());
        // A held lock whose file has no readable pid gives 0, so callers can tell "held, pid
        // unknown" apart from nullopt, which means not held or no file.
        if (!pid) pid = 0;
    }
    return pid;
}

}  // namespace kavio
