#include "pacing/PacingContext.h"

namespace kavio::detail {

boost::asio::thread_pool& pacingPool() {
    // Two threads: a handler that waits briefly (a bus call, an X round trip)
    // does not hold up the other objects.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

PacingStrand makePacingStrand() { return boost::asio::make_strand(pacingPool().get_executor()); }

}  // namespace kavio::detail
