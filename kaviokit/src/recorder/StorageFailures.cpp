#include "kavio/recorder/StorageFailures.h"

namespace kavio {

std::optional<std::string> StorageFailures::failed(const std::string& why, Clock::time_point now) {
    std::lock_guard lk(mutex_);
    if (inARow_++ == 0) failingSince_ = now;
    ++total_;
    lastError_ = why;
    if (inARow_ < 3 || now - failingSince_ < limit_) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - failingSince_).count();
    return "No picture could be stored for " + std::to_string(seconds) + " s (" + why +
           "); capture stopped, what was stored before is kept";
}

void StorageFailures::stored() {
    std::lock_guard lk(mutex_);
    inARow_ = 0;
}

void StorageFailures::reset() {
    std::lock_guard lk(mutex_);
    total_ = 0;
    inARow_ = 0;
    lastError_.clear();
}

int64_t StorageFailures::total() const {
    std::lock_guard lk(mutex_);
    return total_;
}

int64_t StorageFailures::inARow() const {
    std::lock_guard lk(mutex_);
    return inARow_;
}

std::string StorageFailures::lastError() const {
    std::lock_guard lk(mutex_);
    return lastError_;
}

}  // namespace kavio
