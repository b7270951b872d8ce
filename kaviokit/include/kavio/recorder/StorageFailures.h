#pragma once
// Pictures a capture engine could not store (their video, file or record
// failed: a read-only or full disk, a database that refuses rows). They are
// counted for the engine's status, the latest reason is kept, and once
// nothing could be kept for `limit` (and at least three pictures in a row
// failed) the engine is told to stop rather than go on looking busy. A
// failure now and then (a lock held a moment too long) is only counted.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kavio {

class StorageFailures {
public:
    using Clock = std::chrono::steady_clock;

    explicit StorageFailures(Clock::duration limit) : limit_(limit) {}

    // Counts a lost picture and why ("video: ...", "database: ..."). The
    // message to stop capture with once the limit is passed; nothing before.
    std::optional<std::string> failed(const std::string& why, Clock::time_point now = Clock::now());
    // A picture was kept: the run of failures is over.
    void stored();
    // A new start.
    void reset();

    int64_t total() const;
    int64_t inARow() const;
    std::string lastError() const;

private:
    const Clock::duration limit_;
    mutable std::mutex mutex_;
    int64_t total_ = 0;
    int64_t inARow_ = 0;
    Clock::time_point failingSince_;
    std::string lastError_;
};

}  // namespace kavio
