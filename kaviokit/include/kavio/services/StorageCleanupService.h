#pragma once
// Keeps the history within the user's retention period and storage cap:
// one cleanup at start() and then every hour, on the main executor.
// Deleting a segment deletes its file and then its row (frames and index
// entries go with it). The cap counts what files take on disk; segment
// files no row lists go first, and a segment still being written (or not
// yet finalized) is never chosen. With a still store, the capture
// service's still images count as history too: retention deletes those
// taken before the cutoff, and the cap deletes segments and stills
// together, oldest first (a segment by its start, a still by its capture
// time), so neither kind can crowd the other out; a batch then ends as soon
// as what it freed brings usage within the cap.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavio/common/Date.h"

namespace kavio {

class StorageManager;
class VideoChunkStore;
class CaptureStore;
class Preferences;
class RepeatingTimer;
class MainExecutor;

inline constexpr const char* kRetentionPeriodKey = "retentionPeriod";
inline constexpr const char* kStorageCapKey = "storageCap";

class StorageCleanupService {
public:
    // What one cleanup did; `notes` says it in sentences, as the log does.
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
        int64_t retentionDeletedStills = 0;
        int64_t capDeletedStills = 0;
        int64_t strayFilesDeleted = 0;  // segment files no row listed
        std::optional<std::string> error;
        // Why neither retention nor the cap ran: the settings could not be
        // read or named no known retention period. Also in `error`.
        std::optional<std::string> settingsError;
        std::vector<std::string> notes;
    };

    // The two settings as one cleanup reads them.
    struct Settings {
        std::optional<int> retentionDays;  // nothing: "forever"
        int64_t capBytes = 0;              // 0: unlimited
    };

    // The periods a "retentionPeriod" setting may name, in the order they
    // are offered, with the days each keeps (nothing: "forever").
    struct RetentionPeriod {
        const char* name;
        std::optional<int> days;
    };
    static constexpr std::array<RetentionPeriod, 6> retentionPeriods = {{
        {"oneWeek", 7},
        {"oneMonth", 30},
        {"threeMonths", 90},
        {"sixMonths", 180},
        {"oneYear", 365},
        {"forever", std::nullopt},
    }};
    // What an unset setting means.
    static constexpr const char* defaultRetentionPeriod = "sixMonths";
    static constexpr int64_t defaultStorageCapGB = 50;
    // "oneWeek, oneMonth, threeMonths, sixMonths, oneYear, forever".
    static std::string retentionPeriodNames();

    // `mainExecutor` runs the hourly cleanup between start() and stop();
    // without one, start() does nothing and only performCleanup() works.
    StorageCleanupService(StorageManager& storage, VideoChunkStore& chunks, Preferences& preferences,
                          CaptureStore* stills = nullptr, MainExecutor* mainExecutor = nullptr);
    ~StorageCleanupService();

    static constexpr double cleanupInterval = 3600.0;
    static constexpr int capBatchSize = 10;
    // Stills are small: at most this many go between two measurements.
    static constexpr int stillCapBatchSize = 500;

    void start();
    void stop();
    Report performCleanup();
    // The same as of the instant `at`: the retention cut-off counts back from it.
    Report performCleanup(Date at);

    // Days kept for a "retentionPeriod" value: the default period's when
    // absent, nothing for "forever". Any other value (another spelling, not text) throws
    // kavio::Error: a guess could delete what the user meant to keep.
    static std::optional<int> retentionDays(const std::optional<nlohmann::json>& value);
    // Bytes of a "storageCap" value; 0 means unlimited.
    static int64_t capBytes(const std::optional<nlohmann::json>& value);
    // The settings as stored now. Throws kavio::Error when the preferences
    // file exists but cannot be read or parsed (only a missing file means
    // the defaults), or when retentionDays refuses the stored period; a
    // cleanup then deletes nothing.
    Settings settings() const;
    int64_t storageCapBytes() const;

private:
    void applyRetention(const Settings& settings, Date at, Report& report);
    void enforceCap(const Settings& settings, Report& report);
    void applyStillRetention(Date cutoff, Report& report);

    StorageManager& storage_;
    VideoChunkStore& chunks_;
    CaptureStore* stills_;
    Preferences& preferences_;
    MainExecutor* mainExecutor_;
    std::shared_ptr<RepeatingTimer> cleanupTimer_;
    // Held while a cleanup runs and by the destructor, so the service is
    // never destroyed under a cleanup the executor started.
    struct Liveness {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Liveness> liveness_;
};

}  // namespace kavio
