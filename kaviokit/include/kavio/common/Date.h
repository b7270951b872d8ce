#pragma once
// Instants and the whole-second epoch values stored in records.

#include <chrono>
#include <cstdint>
#include <string>

namespace kavio {

using Clock = std::chrono::system_clock;
using Date = std::chrono::time_point<Clock, std::chrono::microseconds>;

inline Date now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

// Seconds since 1970 truncated toward zero, as every record stores them.
inline int64_t epochSeconds(Date d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}
inline int64_t epochMilliseconds(Date d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count();
}
inline Date dateFromEpochSeconds(int64_t s) { return Date(std::chrono::seconds(s)); }
inline Date dateFromEpochSeconds(double s) {
    return Date(std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
}
inline double secondsSince1970(Date d) {
    return std::chrono::duration<double>(d.time_since_epoch()).count();
}

// A fresh random UUID in canonical upper-case form.
std::string makeUUID();

// Local calendar helpers (the user's time zone, TZ honoured).
// Moves an instant back by whole calendar days, keeping the local wall time.
Date subtractCalendarDays(Date d, int days);
// "yyyy/MM/dd" of the local day that contains the instant.
std::string localDayPath(Date d);
// ISO-8601 local text "yyyy-MM-dd HH:mm:ss" for display.
std::string localDateTimeText(Date d);

}  // namespace kavio
