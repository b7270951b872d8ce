#pragma once
// Everything one Kavio process works with, built once in one place: a
// history's database and stores, its video storage and cleanup, the
// exclusion rules, text recognition, search, frame extraction, the
// preferences, the main executor and the screen-capture source. Programs
// (the command line, the recorder, the service) build one Runtime at
// start-up and hand its parts to what needs them: it is the only place
// that builds the library's parts.
//
// Thread-safe: the parts are made in the constructor and live as long as
// the Runtime; each part is thread-safe on its own terms.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/recorder/RecordingSession.h"
#include "kavio/recorder/ScreenCaptureEngine.h"
#include "kavio/stills/StillCaptureEngine.h"

namespace kavio {

class DatabaseManager;
class FrameStore;
class VideoChunkStore;
class CaptureStore;
class ExclusionStore;
class SearchIndex;
class StorageManager;
class ExclusionManager;
class StorageCleanupService;
class OCREngine;
class SearchService;
class FrameExtractor;
class Preferences;
class ScreenCaptureSource;
class AIService;
class MainExecutor;
class NotificationCenter;

struct RuntimeOptions {
    // Holds kavio.db and Captures/.
    std::filesystem::path dataDirectory;
    std::filesystem::path preferencesFile;
    // Makes the capture source when it is first needed; empty: the source
    // the session calls for (preferredCaptureBackend): Wayland's, with its
    // restore tokens in dataDirectory, or the X11 source on $DISPLAY.
    std::function<std::shared_ptr<ScreenCaptureSource>()> makeCaptureSource;

    // $KAVIO_HOME, else the XDG data and config directories. A machine
    // without a home directory gets empty paths: the database then fails to
    // open with a message instead of the process failing to start.
    static RuntimeOptions fromEnvironment();
    // Everything under one directory (tests, a second profile).
    static RuntimeOptions under(const std::filesystem::path& home);
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const RuntimeOptions& options() const { return options_; }

    // Where "main thread" work runs: the program runs it (run, runFor, poll).
    MainExecutor& mainExecutor() { return *mainExecutor_; }
    NotificationCenter& notifications() { return *notifications_; }

    Preferences& preferences() { return *preferences_; }
    DatabaseManager& database() { return *database_; }
    FrameStore& frameStore() { return *frameStore_; }
    VideoChunkStore& videoChunkStore() { return *videoChunkStore_; }
    CaptureStore& captureStore() { return *captureStore_; }
    ExclusionStore& exclusionStore() { return *exclusionStore_; }
    SearchIndex& searchIndex() { return *searchIndex_; }
    StorageManager& storage() { return *storage_; }
    ExclusionManager& exclusionManager() { return *exclusionManager_; }
    StorageCleanupService& cleanupService() { return *cleanupService_; }
    OCREngine& ocrEngine() { return *ocrEngine_; }
    SearchService& searchService() { return *searchService_; }
    FrameExtractor& frameExtractor() { return *frameExtractor_; }
    // The language-model service on this runtime's preferences and frames,
    // made on the first call if the model is available then; otherwise
    // nullptr from then on.
    AIService* aiService();

    // Made on first use (connecting to the display is lazy as well).
    std::shared_ptr<ScreenCaptureSource> captureSource();
    // Puts another source in place; references handed out before stay valid.
    void setCaptureSource(std::shared_ptr<ScreenCaptureSource> source);

    // A recorder on this runtime's history and capture source, with its own
    // pacing (power, heat, lock, sleep, idle and full-screen video, all read
    // through this runtime's source) and the OCR engine for its text.
    std::unique_ptr<ScreenCaptureEngine> makeCaptureEngine(const CaptureConfiguration& configuration,
                                                           ScreenCaptureEngine::Options options = {});
    // The parts makeCaptureEngine gives its recorder (a new pacing each
    // call), for a caller that replaces one of them (a recogniser of its
    // own) before making the engine itself.
    ScreenCaptureEngine::Dependencies captureEngineDependencies();

    // The capture service's still-image engine on this runtime's history
    // and capture source, with pacing of its own (power, heat, lock, sleep,
    // full-screen video; no idle check; messages as "CaptureStateManager")
    // and the window list without file managers.
    std::unique_ptr<StillCaptureEngine> makeStillCaptureEngine(const CaptureConfiguration& configuration,
                                                               StillCaptureEngine::Options options = {});
    StillCaptureEngine::Dependencies stillCaptureEngineDependencies();

    // Pacing that reads this runtime's capture source (windows for
    // full-screen video, idle time), as the recorder's.
    OptimizationCoordinator::Options pacingOptions();

    // What a recording session (kavio record) works with on this history.
    RecordingSession::Dependencies recordingSessionDependencies();

private:
    RuntimeOptions options_;
    std::unique_ptr<MainExecutor> mainExecutor_;
    std::unique_ptr<NotificationCenter> notifications_;
    std::unique_ptr<Preferences> preferences_;
    std::unique_ptr<DatabaseManager> database_;
    std::unique_ptr<FrameStore> frameStore_;
    std::unique_ptr<VideoChunkStore> videoChunkStore_;
    std::unique_ptr<CaptureStore> captureStore_;
    std::unique_ptr<ExclusionStore> exclusionStore_;
    std::unique_ptr<SearchIndex> searchIndex_;
    std::unique_ptr<StorageManager> storage_;
    std::unique_ptr<ExclusionManager> exclusionManager_;
    std::unique_ptr<StorageCleanupService> cleanupService_;
    std::unique_ptr<OCREngine> ocrEngine_;
    std::unique_ptr<SearchService> searchService_;
    std::unique_ptr<FrameExtractor> frameExtractor_;
    std::once_flag aiServiceOnce_;
    std::unique_ptr<AIService> aiService_;

    std::mutex sourceMutex_;
    std::shared_ptr<ScreenCaptureSource> captureSource_;
    std::vector<std::shared_ptr<ScreenCaptureSource>> retiredSources_;
};

}  // namespace kavio
