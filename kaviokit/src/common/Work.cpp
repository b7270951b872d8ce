#include "common/Work.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace kavio::work {

boost::asio::thread_pool& pool() {
    // Four threads: a task that waits briefly (a bus call, an X round trip,
    // a stream that starts) does not hold up the other objects.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

Strand makeStrand() { return boost::asio::make_strand(pool().get_executor()); }

void lowerThreadPriority() {
    static thread_local bool lowered = false;
    if (std::exchange(lowered, true)) return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

std::chrono::steady_clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace kavio::work
