#include "kavio/runtime/Runtime.h"

#include "kavio/ai/AIService.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/common/NotificationCenter.h"
#include "kavio/common/Paths.h"
#include "kavio/common/Preferences.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/search/SearchService.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/stores/ExclusionStore.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"
#include "kavio/video/FrameExtractor.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "Runtime");

// Both engines read the user's choice for unverified browser windows anew
// each time, so a change applies to a running capture.
WindowAdmission::ReadPolicy unverifiedPolicy(Preferences& prefs) {
    return [&prefs] { return BrowserVerification::policy(prefs.readValue(BrowserVerification::preferenceKey)); };
}

}  // namespace

RuntimeOptions RuntimeOptions::fromEnvironment() {
    RuntimeOptions o;
    try {
        o.dataDirectory = applicationSupportDirectory();
    } catch (const std::exception& e) {
        kLog.error("No application-support directory: %s", e.what());
    }
    try {
        o.preferencesFile = preferencesDirectory() / "preferences.json";
    } catch (const std::exception& e) {
        kLog.error("No preferences directory: %s", e.what());
    }
    return o;
}

RuntimeOptions RuntimeOptions::under(const std::filesystem::path& home) {
    RuntimeOptions o;
    o.dataDirectory = home;
    o.preferencesFile = home / "preferences.json";
    return o;
}

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
    const auto& dir = options_.dataDirectory;
    mainExecutor_ = std::make_unique<MainExecutor>();
    notifications_ = std::make_unique<NotificationCenter>(*mainExecutor_);
    preferences_ = std::make_unique<Preferences>(options_.preferencesFile);
    database_ = std::make_unique<DatabaseManager>(dir.empty() ? dir : dir / "kavio.db", notifications_.get());
    frameStore_ = std::make_unique<FrameStore>(*database_);
    videoChunkStore_ = std::make_unique<VideoChunkStore>(*database_);
    captureStore_ = std::make_unique<CaptureStore>(*database_);
    exclusionStore_ = std::make_unique<ExclusionStore>(*database_);
    searchIndex_ = std::make_unique<SearchIndex>(*database_);
    storage_ = std::make_unique<StorageManager>(dir.empty() ? dir : dir / "Captures", *videoChunkStore_, *frameStore_,
                                                captureStore_.get());
    exclusionManager_ = std::make_unique<ExclusionManager>(*exclusionStore_);
    cleanupService_ = std::make_unique<StorageCleanupService>(*storage_, *videoChunkStore_, *preferences_,
                                                              captureStore_.get(), mainExecutor_.get());
    ocrEngine_ = std::make_unique<OCREngine>();
    searchService_ = std::make_unique<SearchService>(*searchIndex_, true, *videoChunkStore_, *storage_);
    frameExtractor_ = std::make_unique<FrameExtractor>(*videoChunkStore_, *storage_);
}

Runtime::~Runtime() = default;

AIService* Runtime::aiService() {
    std::call_once(aiServiceOnce_, [this] {
        SystemLanguageModel model(*preferences_);
        if (model.availability().isAvailable()) aiService_ = std::make_unique<AIService>(model, *frameStore_);
    });
    return aiService_.get();
}

std::shared_ptr<ScreenCaptureSource> Runtime::captureSource() {
    std::lock_guard lk(sourceMutex_);
    if (!captureSource_) {
        if (options_.makeCaptureSource) captureSource_ = options_.makeCaptureSource();
        // The session decides: Wayland's portal where the desktop is Wayland,
        // X11 otherwise. The restore tokens live with the history.
        else if (preferredCaptureBackend() == "wayland")
            captureSource_ = makeWaylandScreenCaptureSource(options_.dataDirectory / "screencast-restore-tokens.json");
        else captureSource_ = makeX11ScreenCaptureSource();
    }
    return captureSource_;
}

void Runtime::setCaptureSource(std::shared_ptr<ScreenCaptureSource> source) {
    std::lock_guard lk(sourceMutex_);
    if (captureSource_) retiredSources_.push_back(std::move(captureSource_));
    captureSource_ = std::move(source);
}

std::unique_ptr<ScreenCaptureEngine> Runtime::makeCaptureEngine(const CaptureConfiguration& configuration,
                                                                ScreenCaptureEngine::Options options) {
    return std::make_unique<ScreenCaptureEngine>(configuration, captureEngineDependencies(), options);
}

OptimizationCoordinator::Options Runtime::pacingOptions() {
    auto source = captureSource();
    OptimizationCoordinator::Options pacing;
    pacing.system.windowSource = source;
    pacing.idleTimeSource = makeIdleTimeSource(source);  // one X connection answers both
    return pacing;
}

RecordingSession::Dependencies Runtime::recordingSessionDependencies() {
    return {*database_,
            *storage_,
            *cleanupService_,
            *mainExecutor_,
            captureSource(),
            options_.dataDirectory,
            [this](const CaptureConfiguration& configuration) { return makeCaptureEngine(configuration); }};
}

ScreenCaptureEngine::Dependencies Runtime::captureEngineDependencies() {
    ScreenCaptureEngine::Dependencies d;
    d.source = captureSource();
    d.pacing = std::make_shared<OptimizationCoordinator>(pacingOptions());
    d.exclusionManager = exclusionManager_.get();
    d.frameStore = frameStore_.get();
    d.videoChunkStore = videoChunkStore_.get();
    d.storage = storage_.get();
    d.frameExtractor = frameExtractor_.get();
    d.recognizeText = [ocr = ocrEngine_.get()](const Image& image, const std::string& frameId)
        -> std::optional<std::string> {
        auto result = ocr->extractText(image, frameId, now());
        if (result.text.empty()) return std::nullopt;
        return result.text;
    };
    d.readBrowserPage = &BrowserURLExtractor::readPage;
    d.unverifiedBrowserWindows = unverifiedPolicy(*preferences_);
    d.ocrEngine = ocrEngine_.get();
    return d;
}

std::unique_ptr<StillCaptureEngine> Runtime::makeStillCaptureEngine(const CaptureConfiguration& configuration,
                                                                    StillCaptureEngine::Options options) {
    return std::make_unique<StillCaptureEngine>(configuration, stillCaptureEngineDependencies(), options);
}

StillCaptureEngine::Dependencies Runtime::stillCaptureEngineDependencies() {
    auto source = captureSource();
    OptimizationCoordinator::Options pacing;
    pacing.system.windowSource = source;
    pacing.system.name = "CaptureStateManager";
    pacing.monitorUserActivity = false;

    StillCaptureEngine::Dependencies d;
    d.source = source;
    d.pacing = std::make_shared<OptimizationCoordinator>(pacing);
    d.exclusionManager = exclusionManager_.get();
    d.storage = storage_.get();
    d.captureStore = captureStore_.get();
    d.readBrowserPage = &BrowserURLExtractor::readPage;
    d.unverifiedBrowserWindows = unverifiedPolicy(*preferences_);
    d.windowDiscovery.leaveOutFileManagers = true;
    return d;
}

}  // namespace kavio
