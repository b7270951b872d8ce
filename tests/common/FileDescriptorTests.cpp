// FileDescriptor: who closes a descriptor, and when, on real descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "TestSupport.h"
#include "kavio/common/FileDescriptor.h"

namespace kavio::test {
namespace {

// F_GETFD fails with -1 on a descriptor number that is not open, so this reports whether a number
// is still open without changing it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// O_CLOEXEC keeps the descriptor out of child processes. On failure a non-fatal failure is
// recorded and -1 is returned, so the test goes on.
int openNull() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "cannot open /dev/null";
    return fd;
}

TEST(FileDescriptor, ClosesWhatItHoldsWhenItGoesAndNothingElse) {
    int raw = openNull();
    {
        FileDescriptor fd(raw);
        EXPECT_TRUE(fd);
        EXPECT_EQ(fd.get(), raw);
    }
    // The destructor closed the descriptor it held.
    EXPECT_FALSE(isOpen(raw));

    // A failed open holds nothing.
    FileDescriptor failed(::open("/nonexistent-dir/x", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), -1);
    // An owner holding -1 closes nothing and reports success.
    EXPECT_EQ(failed.close(), 0);
}

TEST(FileDescriptor, AMoveHandsTheDescriptorOnAndTheTargetClosesItsOwn) {
    int first = openNull(), second = openNull();
    FileDescriptor a(first);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);

    FileDescriptor c(second);
    // Move assignment closes the target's own descriptor first, then takes the source's.
    c = std::move(b);
    EXPECT_FALSE(isOpen(second)) << "the target's own descriptor is closed";
    EXPECT_TRUE(isOpen(first));
    EXPECT_EQ(c.get(), first);

    // reset closes the held descriptor before taking the new one.
    c.reset(openNull());
    EXPECT_FALSE(isOpen(first));
}

TEST(FileDescriptor, ReleaseGivesItUpOpen) {
    int raw = openNull();
    {
        FileDescriptor fd(raw);
        EXPECT_EQ(fd.release(), raw);
        EXPECT_FALSE(fd);
    }
    // After release the destructor left the descriptor open, so the test closes it itself.
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

// A descriptor closed behind the owner's back makes closing fail (EBADF).
int staleDescriptor() {
    int raw = openNull();
    ::close(raw);
    return raw;
}

TEST(FileDescriptor, QuietClosingKeepsErrnoAndCloseReportsFailure) {
    FileDescriptor quiet(staleDescriptor());
    // errno is set beforehand so the test can tell whether the failed close inside reset, or
    // inside the destructor, overwrote it.
    errno = ENOSPC;
    quiet.reset();
    EXPECT_EQ(errno, ENOSPC) << "a failed quiet close leaves the caller's errno alone";
    {
        FileDescriptor dropped(staleDescriptor());
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC) << "so does the destructor";

    FileDescriptor checked(staleDescriptor());
    errno = 0;
    // Only close() reports the failure, as -1 with errno set to EBADF from the stale number.
    EXPECT_EQ(checked.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(checked) << "nothing is held after a failed close either";
}

}  // namespace
}  // namespace kavio::test
