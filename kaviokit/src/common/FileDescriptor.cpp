#include "kavio/common/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace kavio {

void FileDescriptor::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old < 0) return;
    const int savedErrno = errno;
    ::close(old);
    errno = savedErrno;
}

int FileDescriptor::close() noexcept {
    const int old = release();
    return old < 0 ? 0 : ::close(old);
}

}  // namespace kavio
