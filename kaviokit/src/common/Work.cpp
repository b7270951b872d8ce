#include "common/Work.h"

namespace kavio::work {

boost::asio::thread_pool& pool() {
    // Four threads: a task that waits briefly (a bus call, an X round trip,
    // a stream that starts) does not hold up the other objects.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

Strand makeStrand() { return boost::asio::make_strand(pool().get_executor()); }

}  // namespace kavio::work
