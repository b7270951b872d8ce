#include "kavio/runtime/RecorderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kavio/common/Paths.h"

namespace kavio {
namespace {

std::optional<pid_t> readPid(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

RecorderLock::RecorderLock(const std::filesystem::path& dataDirectory) {
    createPrivateDirectories(dataDirectory);
    const auto file = path(dataDirectory);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        auto pid = readPid(fd_);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(pid ? "already recording (pid " + std::to_string(*pid) + ")"
                                     : std::string("already recording"));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid only serves the message of a second recorder.
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
}

RecorderLock::~RecorderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> RecorderLock::holder(const std::filesystem::path& dataDirectory) {
    const auto file = path(dataDirectory);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    // A lock we can take is nobody's.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        pid = readPid(fd);
        if (!pid) pid = 0;
    }
    ::close(fd);
    return pid;
}

}  // namespace kavio
