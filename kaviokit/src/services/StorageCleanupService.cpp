/*
 * Frees disk space in two steps. Retention removes captures older than a chosen number of days.
 * The storage cap then deletes the oldest captures until usage fits within the cap. start() posts
 * one run at once and repeats it on a timer. A shared Liveness object lets queued runs see that
 * the service is gone. The destructor takes its mutex, so it waits for a running cleanup. Each run
 * reads its settings from preferences; if they cannot be read, nothing is deleted. Every step
 * records notes, counts and errors in a Report for the front end.
 */
#include "kavio/services/StorageCleanupService.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <set>

#include "kavio/common/ByteCount.h"
#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/common/Preferences.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "StorageCleanupService");

// What a cleanup says goes to the log and into its report, for the front end to show.
void note(StorageCleanupService::Report& report, const std::string& text) {
    kLog.info(text);
    report.notes.push_back(text);
}

// Decimal gigabytes: a cap of 50 is 50,000,000,000 bytes.
constexpr int64_t kGigabyte = 1000000000;

// What a file takes on disk, as the usage figure counts it; 0 when unknown.
int64_t onDiskBytes(const std::filesystem::path& path) {
    struct stat st {};
    // lstat measures a symbolic link itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // st_blocks counts 512-byte units of allocated space, so a 1-byte file on 4 KiB blocks counts
    // 4096.
    return static_cast<int64_t>(st.st_blocks) * 512;
}

}  // namespace

StorageCleanupService::StorageCleanupService(StorageManager& storage, VideoChunkStore& chunks,
                                             Preferences& preferences, CaptureStore* stills,
                                             MainExecutor* mainExecutor)
    : storage_(storage),
      chunks_(chunks),
      stills_(stills),
      preferences_(preferences),
      mainExecutor_(mainExecutor),
      liveness_(std::make_shared<Liveness>()) {}

StorageCleanupService::~StorageCleanupService() {
    {
        // Waits for a cleanup running on another thread; none starts after.
        std::lock_guard lk(liveness_->mutex);
        // Once this is false, a run that takes the mutex afterwards does nothing. The timer is
        // cancelled only after that.
        liveness_->alive = false;
    }
    if (cleanupTimer_) cleanupTimer_->cancel();
}

void StorageCleanupService::start() {
    if (!mainExecutor_) {
        kLog.error("No main executor to run the hourly cleanup on; not started");
        return;
    }
    std::weak_ptr<Liveness> weak = liveness_;
    // this is used only after alive is seen true under the mutex, and the destructor clears alive
    // before the object goes.
    auto run = [this, weak] {
        // The service may be gone by the time the executor gets to it.
        auto liveness = weak.lock();
        if (!liveness) return;
        std::lock_guard lk(liveness->mutex);
        if (liveness->alive) performCleanup();
    };
    mainExecutor_->post(run);
    cleanupTimer_ = mainExecutor_->scheduleRepeating(
        std::chrono::milliseconds(static_cast<int64_t>(cleanupInterval * 1000)), run);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", cleanupInterval);
    kLog.info(std::string("Started with ") + buf + "s interval");
}

void StorageCleanupService::stop() {
    // A run already posted by start() is not withdrawn.
    if (cleanupTimer_) cleanupTimer_->cancel();
    cleanupTimer_.reset();
    kLog.info("Stopped");
}

std::string StorageCleanupService::retentionPeriodNames() {
    std::string names;
    for (const auto& p : retentionPeriods) names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}

std::optional<int> StorageCleanupService::retentionDays(const std::optional<nlohmann::json>& value) {
    // A missing value means the default period's name; a string must equal one period's name. The
    // days found may be empty, which applyRetention treats as forever. A number or an unknown name
    // throws Error code 1.
    if (!value || value->is_string()) {
        const std::string name = value ? value->get<std::string>() : defaultRetentionPeriod;
        for (const auto& p : retentionPeriods)
            if (name == p.name) return p.days;
    }
    throw Error("com.kavio.StorageCleanupService", 1,
                std::string(kRetentionPeriodKey) + " " + value->dump() + " is not one of " + retentionPeriodNames());
}

int64_t StorageCleanupService::capBytes(const std::optional<nlohmann::json>& value) {
    if (!value) return defaultStorageCapGB * kGigabyte;
    int64_t gb = 0;
    // Floats are truncated, so 2.9 becomes 2. atoll reads a leading number, so "12abc" becomes 12.
    if (value->is_number_integer()) gb = value->get<int64_t>();
    else if (value->is_number()) gb = static_cast<int64_t>(value->get<double>());
    else if (value->is_string()) gb = std::atoll(value->get<std::string>().c_str());  // a non-number reads as 0
    // A negative cap cannot be met; it is treated like no cap.
    if (gb <= 0) return 0;
    // Anything above INT64_MAX / 10^9 (about 9.2 billion GB) is clamped to INT64_MAX instead of
    // overflowing.
    if (gb > INT64_MAX / kGigabyte) return INT64_MAX;
    return gb * kGigabyte;
}

StorageCleanupService::Settings StorageCleanupService::settings() const {
    Settings s;
    // This may throw for a bad retention value; performCleanup catches it.
    s.retentionDays = retentionDays(preferences_.readValue(kRetentionPeriodKey));
    s.capBytes = capBytes(preferences_.readValue(kStorageCapKey));
    return s;
}

int64_t StorageCleanupService::storageCapBytes() const { return capBytes(preferences_.readValue(kStorageCapKey)); }

StorageCleanupService::Report StorageCleanupService::performCleanup() { return performCleanup(now()); }

StorageCleanupService::Report StorageCleanupService::performCleanup(Date at) {
    Report report;
    note(report, "Starting cleanup...");
    Settings current;
    try {
        current = settings();
    } catch (const std::exception& e) {
        // Both fields are set, so the front end can tell a settings problem apart.
        report.error = report.settingsError = std::string(e.what());
        note(report, std::string("Skipping retention and storage cap, nothing deleted: ") + e.what());
        note(report, "Cleanup complete");
        return report;
    }
    // Retention comes first, so the cap is measured after expired data is gone.
    applyRetention(current, at, report);
    enforceCap(current, report);
    note(report, "Cleanup complete");
    return report;
}

void StorageCleanupService::applyRetention(const Settings& settings, Date at, Report& report) {
    const auto& days = settings.retentionDays;
    if (!days) {
        report.retentionSkipped = true;
        note(report, "Retention set to 'forever', skipping retention cleanup");
        return;
    }
    Date cutoff = subtractCalendarDays(at, *days);
    report.cutoff = cutoff;
    // A failure in still retention is recorded, and video retention still runs.
    applyStillRetention(cutoff, report);
    std::vector<VideoChunk> expired;
    try {
        expired = chunks_.fetchEndingBefore(cutoff);
    } catch (const std::exception& e) {
        report.error = e.what();
        note(report, std::string("Retention cleanup failed: ") + e.what());
        return;
    }
    if (expired.empty()) {
        note(report, "No video segments older than cutoff date");
        return;
    }
    // Each file goes before its row: a row without its file is found by
    // crash repair, a file without its row would take space unseen.
    int64_t files = 0, rows = 0;
    for (const auto& chunk : expired) {
        // A segment that is still being written is tried again at a later cleanup.
        if (storage_.videoChunkInProgress(chunk.filePath)) {
            note(report, "Keeping video segment " + chunk.id + " for now: it is still being written or awaits crash repair");
            continue;
        }
        try {
            storage_.deleteVideoChunk(chunk.filePath);
            ++files;
        } catch (const std::exception& e) {
            note(report, "Failed to delete video file " + chunk.filePath + ": " + e.what());
            continue;  // the row stays with its file
        }
        try {
            chunks_.deleteById(chunk.id);
            ++rows;
        } catch (const std::exception& e) {
            note(report, "Failed to delete video segment " + chunk.id + ": " + e.what());
        }
    }
    // Without this, enforceCap could measure usage from before these deletions.
    storage_.invalidateStorageCache();
    // Rows and files can differ: a deleted file whose row delete failed counts only as a file.
    report.retentionDeletedChunks = rows;
    report.retentionDeletedFiles = files;
    note(report, "Retention cleanup: deleted " + std::to_string(rows) + " video segments, " + std::to_string(files) + " files");
}

void StorageCleanupService::applyStillRetention(Date cutoff, Report& report) {
    if (!stills_) return;
    std::vector<Capture> expired;
    try {
        expired = stills_->fetchBefore(cutoff);
    } catch (const std::exception& e) {
        report.error = e.what();
        note(report, std::string("Still image retention failed: ") + e.what());
        return;
    }
    if (expired.empty()) return;
    int64_t deleted = 0;
    // As for segments: the file first, so a failure leaves no file unseen.
    for (const auto& still : expired) {
        try {
            // If the file delete throws, the row stays. If the row delete throws after the file is
            // gone, nothing is counted.
            storage_.deleteCapture(still.filePath);
            stills_->deleteById(still.id);
            ++deleted;
        } catch (const std::exception& e) {
            note(report, "Failed to delete still image " + still.id + ": " + e.what());
        }
    }
    storage_.invalidateStorageCache();
    report.retentionDeletedStills = deleted;
    note(report, "Retention cleanup: deleted " + std::to_string(deleted) + " still images");
}

void StorageCleanupService::enforceCap(const Settings& settings, Report& report) {
    const int64_t cap = settings.capBytes;
    report.capBytes = cap;
    // 0 means unlimited. capBytes returns 0 for zero, negative and non-numeric values.
    if (cap == 0) {
        report.capSkipped = true;
        note(report, "Storage cap set to 'unlimited', skipping cap enforcement");
        return;
    }
    int64_t used = static_cast<int64_t>(storage_.calculateStorageUsage());
    // Both are set to the same figure, so an early return reports no change.
    report.usageBefore = report.usageAfter = used;
    if (used <= cap) {
        note(report, "Storage usage (" + formatByteCount(used) + ") within cap (" + formatByteCount(cap) + ")");
        return;
    }
    note(report, "Storage usage (" + formatByteCount(used) + ") exceeds cap (" + formatByteCount(cap) + "), cleaning up...");
    int64_t deletedCount = 0;
    int64_t deletedStills = 0;
    // Writes the final usage and counts. Each normal exit calls it once.
    auto summary = [&] {
        report.usageAfter = used;
        report.capDeletedChunks = deletedCount;
        report.capDeletedStills = deletedStills;
        note(report, "Storage cap enforcement: deleted " + std::to_string(deletedCount) + " video segments, " +
            (stills_ ? std::to_string(deletedStills) + " still images, " : std::string()) +
            "new usage: " + formatByteCount(used));
    };
    auto remeasure = [&] {
        storage_.invalidateStorageCache();
        used = static_cast<int64_t>(storage_.calculateStorageUsage());
    };
    // Chunks not to try (again) in this cleanup: still being written, never
    // finalized, or failed once.
    std::set<std::string> passedOver;
    // The oldest chunks that may go, at most one batch.
    auto nextBatch = [&] {
        std::vector<VideoChunk> batch;
        // The first fetch is widened by the number of passed-over chunks, so skipped rows do not
        // crowd out a full batch. Example: a batch size of 50 with 10 passed over fetches 60 rows.
        // If nothing is usable and the fetch came back full, the limit grows by one batch and the
        // fetch is repeated.
        for (int64_t limit = capBatchSize + static_cast<int64_t>(passedOver.size());; limit += capBatchSize) {
            auto oldest = chunks_.fetchOldest(limit);
            batch.clear();
            for (const auto& chunk : oldest) {
                if (passedOver.count(chunk.id)) continue;
                // A segment's row is completed (with its size) when its file is.
                if (chunk.fileSize == 0 || storage_.videoChunkInProgress(chunk.filePath)) {
                    passedOver.insert(chunk.id);
                    note(report, "Keeping video segment " + chunk.id + ": it is still being written or not yet finalized");
                    continue;
                }
                batch.push_back(chunk);
                if (static_cast<int>(batch.size()) == capBatchSize) break;
            }
            // A fetch shorter than the limit means the table has no more rows.
            if (!batch.empty() || static_cast<int64_t>(oldest.size()) < limit) return batch;
        }
    };
    std::set<std::string> stillsPassedOver;  // failed once in this cleanup
    auto nextStillBatch = [&] {
        std::vector<Capture> batch;
        if (!stills_) return batch;
        // One fetch only; stills that failed earlier are skipped and made up for by the wider
        // limit.
        for (const auto& still : stills_->fetchOldest(stillCapBatchSize + static_cast<int64_t>(stillsPassedOver.size()))) {
            if (stillsPassedOver.count(still.id)) continue;
            batch.push_back(still);
            if (static_cast<int>(batch.size()) == stillCapBatchSize) break;
        }
        return batch;
    };
    try {
        // Files no row lists hold no history: they go before any chunk.
        auto strays = storage_.reclaimStrayVideoFiles();
        for (const auto& failure : strays.failures) note(report, "Failed to delete video file " + failure);
        report.strayFilesDeleted = strays.deletedCount;
        if (strays.deletedCount > 0) {
            note(report, "Deleted " + std::to_string(strays.deletedCount) + " video files without a video segment record (" +
                formatByteCount(static_cast<int64_t>(strays.deletedBytes)) + ")");
            remeasure();
        }
        if (used <= cap) {
            summary();
            return;
        }
        // Deleting every chunk would not bring usage within the cap.
        if (static_cast<int64_t>(strays.remainingBytes) > cap) {
            note(report, "Files that are not video segments take " + formatByteCount(static_cast<int64_t>(strays.remainingBytes)) +
                ", more than the cap (" + formatByteCount(cap) + "): keeping every video segment");
            summary();
            return;
        }
        while (true) {
            auto batch = nextBatch();
            auto stillBatch = nextStillBatch();
            if (batch.empty() && stillBatch.empty()) {
                note(report, stills_ ? "No more video segments or still images to delete" : "No more video segments to delete");
                summary();
                return;
            }
            // Both kinds merged by age. A batch that came back full may have
            // more of its kind after it, so the merge stops where that full
            // batch ends: nothing newer is deleted while older remains.
            const bool allChunks = static_cast<int>(batch.size()) < capBatchSize;
            const bool allStills = static_cast<int>(stillBatch.size()) < stillCapBatchSize;
            int64_t deletedThisBatch = 0;
            // With stills, a batch ends as soon as what it freed brings usage
            // within the cap: hundreds of small stills would otherwise go
            // where a few suffice.
            int64_t freed = 0;
            size_t c = 0, t = 0;
            while (c < batch.size() || t < stillBatch.size()) {
                // With stills, the estimate used - freed ends the batch early. Without stills, the
                // whole batch goes before usage is measured again.
                if (stills_ && used - freed <= cap) break;
                bool takeChunk;
                if (c < batch.size() && t < stillBatch.size())
                    takeChunk = batch[c].startTimestamp <= stillBatch[t].timestamp;
                else if (c < batch.size())
                    takeChunk = true;
                else
                    takeChunk = false;
                // Example: a full still batch whose newest still is at 10:05 ends the merge once
                // all its stills are taken. Unfetched stills may be older than the next segment,
                // so that segment is not deleted in this pass.
                if (takeChunk && t == stillBatch.size() && !allStills) break;
                if (!takeChunk && c == batch.size() && !allChunks) break;
                if (!takeChunk) {
                    const auto& still = stillBatch[t++];
                    try {
                        // The size is read before the delete, because afterwards lstat fails. An
                        // unknown size adds 0, so freed may fall short.
                        const int64_t bytes = onDiskBytes(storage_.fullPath(still.filePath));
                        storage_.deleteCapture(still.filePath);
                        freed += bytes;
                        stills_->deleteById(still.id);
                        ++deletedThisBatch;
                        ++deletedStills;
                    } catch (const std::exception& e) {
                        // A failed still is not tried again in this cleanup.
                        stillsPassedOver.insert(still.id);
                        note(report, "Failed to delete still image " + still.id + ": " + e.what());
                    }
                    continue;
                }
                const auto& chunk = batch[c++];
                // The file first: should the row then stay, crash repair
                // removes a row without a file.
                try {
                    const int64_t bytes = onDiskBytes(storage_.fullPath(chunk.filePath));
                    storage_.deleteVideoChunk(chunk.filePath);
                    freed += bytes;
                    chunks_.deleteById(chunk.id);
                    ++deletedThisBatch;
                    ++deletedCount;
                } catch (const std::exception& e) {
                    passedOver.insert(chunk.id);
                    note(report, "Failed to delete video segment " + chunk.id + ": " + e.what());
                }
            }
            // freed is only an estimate; the actual usage decides whether another batch is needed.
            remeasure();
            if (used <= cap) break;
            // Something refuses every deletion: stop before reaching newer chunks.
            if (deletedThisBatch == 0) {
                note(report, stills_ ? "No video segment or still image could be deleted, stopping cap enforcement"
                            : "No video segment could be deleted, stopping cap enforcement");
                break;
            }
        }
    } catch (const std::exception& e) {
        // summary is not called on this path, so usageAfter keeps the figure from before the loop
        // and the cap counts stay unset.
        report.error = e.what();
        note(report, std::string("Storage cap enforcement failed: ") + e.what());
        return;
    }
    summary();
}

}  // namespace kavio
