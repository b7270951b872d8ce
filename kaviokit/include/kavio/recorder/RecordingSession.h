#pragma once
// A recording session as `kavio record` runs it, for any front end: checks
// made before anything is written (a display, a folder for the history, a
// database that can be written), one recorder per history (RecorderLock),
// crash repair, the hourly cleanup, the engine, and a loop that turns the
// engine's figures into warnings (CaptureHealth) as they begin. What a
// front end shows reaches it as events on its sink; it renders them.
//
// Not thread-safe: one thread calls run(), and the sink is called there.
// The main executor runs on that thread while the session runs (the
// cleanup timer and the pacing monitors' platform events).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/recorder/CaptureHealth.h"
#include "kavio/recorder/CaptureStatistics.h"
#include "kavio/recorder/ScreenCaptureEngine.h"

namespace kavio {

class DatabaseManager;
class MainExecutor;
class ScreenCaptureSource;
class StorageCleanupService;
class StorageManager;

class RecordingSession {
public:
    struct Dependencies {
        DatabaseManager& database;
        StorageManager& storage;
        StorageCleanupService& cleanup;
        MainExecutor& mainExecutor;
        std::shared_ptr<ScreenCaptureSource> source;
        // Holds the database, Captures/ and the recorder's lock; empty when
        // the machine gave none (no HOME).
        std::filesystem::path historyFolder;
        std::function<std::unique_ptr<ScreenCaptureEngine>(const CaptureConfiguration&)> makeEngine;
    };

    struct Settings {
        CaptureConfiguration configuration;
        bool allDisplays = true;
        std::optional<std::chrono::milliseconds> duration;  // absent: until stopped
        // How often a status event goes to the sink; zero: never.
        std::chrono::milliseconds statusEvery{10000};
    };

    struct Event {
        enum class Kind { engine, warning, status };
        Kind kind = Kind::engine;
        ScreenCaptureEngine::Event engine;        // Kind::engine
        CaptureHealth::Warning warning;           // Kind::warning: one that has just begun to hold
        CaptureStatistics statistics;             // Kind::status
        std::chrono::seconds elapsed{0};          // Kind::status
        std::vector<CaptureHealth::Warning> warnings;  // Kind::status: those that hold now
    };
    using Sink = std::function<void(const Event&)>;

    RecordingSession(Dependencies dependencies, Settings settings);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Records until `stopRequested` says so (asked a few times a second), the
    // duration passes or the engine fails. The last status (when statuses
    // are wanted) and "stopped" reach the sink before it returns. Returns
    // the failure's message, if capture failed. Throws std::runtime_error
    // (one sentence) when recording cannot begin: nothing was written then.
    std::optional<std::string> run(const std::function<bool()>& stopRequested, const Sink& sink);

private:
    Dependencies deps_;
    Settings settings_;
};

}  // namespace kavio
