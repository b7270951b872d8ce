#pragma once
// Serial contexts of the pacing objects (the monitors and the coordinator):
// each runs its asynchronous work and its handler calls on a strand of its
// own over the library's shared pool (common/Work.h).

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <string>

namespace kavio::detail {

using PacingStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

PacingStrand makePacingStrand();

// Seconds and multipliers as the messages print them: the shortest decimal
// that reads back to the same value, with at least one fractional digit
// (2.0, 0.5, 10.0).
inline std::string formatDecimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A number of seconds for a message: whole numbers without a fraction
// ("30"), others as formatDecimal does.
inline std::string formatWholeOrDecimal(double value) {
    if (value == static_cast<double>(static_cast<long long>(value))) return std::to_string(static_cast<long long>(value));
    return formatDecimal(value);
}

}  // namespace kavio::detail
