#pragma once
// Read-only views of the history for browsing it by time: the frames of a
// time range without their recognised text (a busy day is thousands of
// rows, and a timeline shows none of the text), a frame's neighbours on its
// display, and the video kept per local day.
//
// Every operation is one read through the DatabaseManager; thread-safe, no
// cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/models/Frame.h"

namespace kavio {

class DatabaseManager;

class TimelineStore {
public:
    explicit TimelineStore(DatabaseManager& database) : database_(database) {}

    // from <= timestamp <= to in time order (display, then position in the
    // segment, then id break ties). extractedText, visibleWindows and
    // windowFrame are not read: they are absent in the returned frames.
    std::vector<Frame> fetchFrames(Date from, Date to, std::optional<int64_t> limit = std::nullopt);

    // The frames just before and just after `frame` on its display, in the
    // order fetchFrames uses.
    struct Neighbours {
        std::optional<std::string> previousId;
        std::optional<std::string> nextId;
    };
    Neighbours neighbours(const Frame& frame);

    struct DayUsage {
        std::string day;  // local "yyyy-MM-dd" of the segments' start
        int64_t bytes = 0;
        int64_t segments = 0;
    };
    // Bytes of video segments (as their rows record them) per local day,
    // oldest day first.
    std::vector<DayUsage> storagePerDay();

private:
    DatabaseManager& database_;
};

}  // namespace kavio
