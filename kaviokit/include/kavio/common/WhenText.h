#pragma once
// Instants as people type them on the command line and in the web timeline:
// a local date yyyy-MM-dd, a local date and time yyyy-MM-ddTHH:mm[:ss]
// (T or a space), or seconds since 1970. Pure functions, any thread.

#include <string>

#include "kavio/common/Date.h"

namespace kavio {

// A date alone is the start of that local day, or with `endOfDay` its last
// second (right on days of 23 or 25 hours). Throws std::invalid_argument
// with a message that starts with `name` ("--from", "from").
Date parseWhen(const std::string& text, bool endOfDay, const std::string& name);

// "yyyy-MM-dd" of the local day holding the instant.
std::string localDayText(Date d);

}  // namespace kavio
