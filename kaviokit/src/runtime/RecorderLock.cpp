#include "kavio/runtime/RecorderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kavio/common/Paths.h"

namespace kavio {
namespace {

long pidIn(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

// Closes the descriptor on every path out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

RecorderLock::RecorderLock(const std::filesystem::path& folder) {
    createPrivateDirectories(folder);
    const auto path = folder / fileName;
    Descriptor file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    // holder() takes a shared lock for an instant; a recorder starting in
    // that instant tries again rather than report a recorder that is none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool locked = false;
    while (!(locked = ::flock(file.fd, LOCK_EX | LOCK_NB) == 0) && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!locked) {
        long pid = pidIn(file.fd);
        throw std::runtime_error(pid > 0 ? "already recording (pid " + std::to_string(pid) + ")"
                                         : std::string("already recording"));
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.fd, 0) != 0 || ::pwrite(file.fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only for the message of a second recorder.
    }
    fd_ = file.fd;
    file.fd = -1;
}

RecorderLock::~RecorderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<RecorderLock::Holder> RecorderLock::holder(const std::filesystem::path& folder) {
    const auto path = folder / fileName;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return std::nullopt;
    // A shared lock is refused only while a recorder holds its exclusive one.
    if (::flock(file.fd, LOCK_SH | LOCK_NB) == 0) return std::nullopt;
    if (errno != EWOULDBLOCK) return std::nullopt;
    return Holder{pidIn(file.fd)};
}

}  // namespace kavio
