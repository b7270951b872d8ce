#pragma once
// Serial contexts of the pacing objects (the monitors and the coordinator):
// each runs its asynchronous work, its timers and its handler calls on a
// strand of its own over the library's shared pool (common/Work.h).

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kavio/common/Decimal.h"

namespace kavio::detail {

using PacingStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

PacingStrand makePacingStrand();

// Calls `tick` on a strand: first `firstDelay` after start, then on every
// whole `period` counted from start (a beat missed while a tick ran long is
// skipped), until cancelled; a `period` of 0 or less ticks once. The
// pending wait keeps the timer alive, so `tick` should hold its owner
// weakly. cancel() may be called from any thread: no tick starts after it
// (one already under way finishes).
class StrandTimer : public std::enable_shared_from_this<StrandTimer> {
public:
    static std::shared_ptr<StrandTimer> start(const PacingStrand& strand, std::chrono::milliseconds firstDelay,
                                              std::chrono::milliseconds period, std::function<void()> tick);
    void cancel();

    StrandTimer(const PacingStrand& strand, std::chrono::milliseconds period, std::function<void()> tick);

private:
    void waitUntil(std::chrono::steady_clock::time_point deadline);

    boost::asio::steady_timer timer_;
    const std::chrono::milliseconds period_;
    const std::function<void()> tick_;
    std::chrono::steady_clock::time_point origin_;
    std::atomic<bool> cancelled_{false};
};

// What another thread calls to have `handle` run on the object's strand
// (its `strand` member); it holds the object weakly, so it does nothing
// once the object is gone.
template <class Object>
std::function<void()> strandCaller(const std::shared_ptr<Object>& object, void (Object::*handle)()) {
    return [weak = std::weak_ptr<Object>(object), handle] {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->strand, [weak, handle] {
            if (auto s = weak.lock()) ((*s).*handle)();
        });
    };
}

// Seconds and multipliers as the messages print them: the shortest decimal
// that reads back to the same value, with at least one fractional digit
// (2.0, 0.5, 10.0).
inline std::string formatDecimal(double value) { return shortestDecimal(value); }

// A number of seconds for a message: whole numbers without a fraction
// ("30"), others as formatDecimal does.
inline std::string formatWholeOrDecimal(double value) {
    if (value == static_cast<double>(static_cast<long long>(value))) return std::to_string(static_cast<long long>(value));
    return formatDecimal(value);
}

}  // namespace kavio::detail
