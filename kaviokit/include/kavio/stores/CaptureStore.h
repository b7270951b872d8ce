#pragma once
// Access to the stills table: the records of the capture service's HEIC
// still images. Files on disk are never touched here (the storage manager
// writes and deletes them). Thread-safe, no cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/models/Capture.h"

namespace kavio {

class DatabaseManager;

class CaptureStore {
public:
    explicit CaptureStore(DatabaseManager& database) : database_(database) {}

    // Throws DatabaseError, or SQLiteError (a constraint violation for a
    // second record of one file path).
    void insert(const Capture& capture);
    std::optional<Capture> fetch(const std::string& id);
    // Stills taken in [from, to] (either end open), of the application
    // `appName` (exact) when given; newest first, at most `limit` when given.
    std::vector<Capture> fetch(std::optional<Date> from, std::optional<Date> to,
                               const std::optional<std::string>& appName = std::nullopt,
                               std::optional<int64_t> limit = std::nullopt);
    std::vector<Capture> fetchAll();
    // Oldest first (by timestamp, then by insertion).
    std::vector<Capture> fetchOldest(int64_t limit);
    // Stills whose timestamp is earlier than `date`, oldest first.
    std::vector<Capture> fetchBefore(Date date);
    int64_t count();
    int64_t totalFileSize();

    bool deleteById(const std::string& id);

    // The text backlog of stills: those not yet recognised, newest first
    // (what was just on screen is what a search is likeliest to want).
    std::vector<Capture> fetchAwaitingText(int64_t limit);
    int64_t awaitingTextCount();
    // Stores a still's recognised text (none: nothing was found) and takes it
    // off the backlog; its update trigger indexes the words. An unknown id
    // changes nothing.
    void completeText(const std::string& id, const std::optional<std::string>& text);

    DatabaseManager& database() const { return database_; }

private:
    DatabaseManager& database_;
};

}  // namespace kavio
