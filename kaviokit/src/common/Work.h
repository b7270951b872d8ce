#pragma once
// How work runs in the library: every stateful object owns a strand (its
// serial context: tasks run one at a time, in order) and its own timers on
// that strand, over one small process-wide pool. Threads of the platform
// (udev, the bus, X streams) post straight to the strand of the object they
// feed. Work that blocks for long (encoding, recognition, finalizing a
// segment) runs on threads of its own, not on the pool.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace kavio {
class SerialQueue;
}

namespace kavio::work {

using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// Made on first use and never destroyed, so a strand outlives every object.
boost::asio::thread_pool& pool();
Strand makeStrand();

// The strand a serial queue runs its tasks on, for timers that must fire
// on that queue.
const Strand& strandOf(const SerialQueue& queue);

// Lowers the calling thread's priority (nice 10), once, for work nothing
// waits for (recognition, still images); threads it starts inherit it.
void lowerThreadPriority();

// Seconds as a steady-clock duration, for timers.
std::chrono::steady_clock::duration durationOf(double seconds);

}  // namespace kavio::work
