#pragma once
// Keeps the history within the user's retention period and storage cap:
// one cleanup at start() and then every hour, on the main executor.
// Deleting a segment deletes its row (frames and index entries go with it)
// and then its file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kavio/common/Date.h"

namespace kavio {

class StorageManager;
class VideoChunkStore;
class Preferences;
class RepeatingTimer;

inline constexpr const char* kRetentionPeriodKey = "retentionPeriod";
inline constexpr const char* kStorageCapKey = "storageCap";

class StorageCleanupService {
public:
    // What one cleanup did; the messages on standard output say the same.
    struct Report {
        bool retentionSkipped = false;  // "forever"
        std::optional<Date> cutoff;
        int64_t retentionDeletedChunks = 0;
        int64_t retentionDeletedFiles = 0;
        bool capSkipped = false;  // unlimited
        int64_t capBytes = 0;
        int64_t usageBefore = 0;
        int64_t usageAfter = 0;
        int64_t capDeletedChunks = 0;
        std::optional<std::string> error;
    };

    static StorageCleanupService& shared();
    StorageCleanupService(StorageManager& storage, VideoChunkStore& chunks, Preferences& preferences);
    ~StorageCleanupService();

    static constexpr double cleanupInterval = 3600.0;
    static constexpr int capBatchSize = 10;

    void start();
    void stop();
    Report performCleanup();

    // Days kept for a "retentionPeriod" value; nothing for "forever".
    static std::optional<int> retentionDays(const std::optional<std::string>& value);
    // Bytes of the "storageCap" setting; 0 means unlimited.
    int64_t storageCapBytes() const;
    std::optional<std::string> retentionPeriod() const;

private:
    void applyRetention(Report& report);
    void enforceCap(Report& report);

    StorageManager& storage_;
    VideoChunkStore& chunks_;
    Preferences& preferences_;
    std::shared_ptr<RepeatingTimer> cleanupTimer_;
    std::shared_ptr<bool> alive_;
};

}  // namespace kavio
