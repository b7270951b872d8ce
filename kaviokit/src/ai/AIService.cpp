#include "kavio/ai/AIService.h"

#include "kavio/ai/AIAvailabilityChecker.h"
#include "kavio/ai/AIError.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {
constexpr Logger kLog(kKitSubsystem, "AIService");
}  // namespace

AIService::AIService(SystemLanguageModel model, FrameStore& frameStore) : model_(model), frameStore_(frameStore) {}

void AIService::initialize() {
    const ModelAvailability status = model_.availability();
    if (!status.isAvailable()) throw AIError::notAvailable(*status.unavailableReason);
    Components c;
    c.session = std::make_shared<const LanguageModelSession>(model_.makeSession(status));
    c.categorizer = std::make_shared<ActivityCategorizer>(c.session);
    c.semanticSearch = std::make_shared<SemanticSearch>(c.session);
    c.queryParser = std::make_shared<NaturalLanguageQueryParser>(c.session);
    c.summarizer = std::make_shared<ActivitySummarizer>(c.session, frameStore_);
    std::lock_guard lk(mutex_);
    components_ = std::move(c);
    isInitialized_ = true;
    initializationCount_ += 1;
    kLog.info("Initialized");
    kLog.debug("Initialized with %s", status.detail.c_str());  // names what the server lists
}

void AIService::reinitialize() {
    {
        std::lock_guard lk(mutex_);
        isInitialized_ = false;
        components_ = {};
    }
    initialize();
}

bool AIService::ready() const {
    std::lock_guard lk(mutex_);
    return isInitialized_ && components_.session;
}

std::shared_ptr<const LanguageModelSession> AIService::session() const {
    std::lock_guard lk(mutex_);
    return components_.session;
}

template <class T>
std::shared_ptr<T> AIService::require(std::shared_ptr<T> Components::*member, int64_t operations) {
    std::lock_guard lk(mutex_);
    std::shared_ptr<T> component = components_.*member;
    if (!component) throw AIError::sessionNotInitialized();
    totalOperations_ += operations;
    return component;
}

CaptureClassification AIService::categorize(const std::string& captureId, const std::optional<std::string>& appName,
                                            const std::optional<std::string>& appId,
                                            const std::optional<std::string>& windowTitle,
                                            const std::optional<std::string>& extractedText) {
    return require(&Components::categorizer, 1)->categorize(captureId, appName, appId, windowTitle, extractedText);
}

std::vector<CaptureClassification> AIService::categorizeBatch(const std::vector<ActivityCategorizer::Item>& items) {
    return require(&Components::categorizer, static_cast<int64_t>(items.size()))->categorizeBatch(items);
}

CaptureClassification AIService::categorize(const Frame& frame) {
    return require(&Components::categorizer, 1)
        ->categorize(frame.id, frame.appName, std::nullopt, frame.windowTitle, frame.extractedText);
}

SemanticSearchResults AIService::semanticSearch(const std::string& query, int64_t limit) {
    return require(&Components::semanticSearch, 1)->search(query, limit);
}

QueryAnalysis AIService::analyzeQuery(const std::string& query) {
    return require(&Components::semanticSearch, 0)->analyzeQuery(query);
}

NLParseResult AIService::parseNaturalLanguageQuery(const std::string& query) {
    return require(&Components::queryParser, 1)->parse(query);
}

std::pair<NLParseResult, SearchQuery> AIService::parseAndConvertQuery(const std::string& query) {
    return require(&Components::queryParser, 1)->parseAndConvert(query);
}

SummaryResult AIService::summarizeActivity(const std::vector<Frame>& frames, const DateRange& timeRange) {
    return require(&Components::summarizer, 1)->summarize(frames, timeRange);
}

SummaryResult AIService::summarizeDay(Date date) { return require(&Components::summarizer, 1)->summarizeDay(date); }

SummaryResult AIService::summarizeToday() { return require(&Components::summarizer, 1)->summarizeDay(now()); }

SummaryResult AIService::summarizeWeek(Date ending) {
    return require(&Components::summarizer, 1)->summarizeWeek(ending);
}

SummaryResult AIService::summarizeLastHours(double hours) {
    return require(&Components::summarizer, 1)->summarizeLastHours(hours);
}

std::optional<CategorizationStatistics> AIService::categorizationStatistics() const {
    std::lock_guard lk(mutex_);
    if (!components_.categorizer) return std::nullopt;
    return components_.categorizer->statistics();
}

std::optional<SemanticSearchStatistics> AIService::semanticSearchStatistics() const {
    std::lock_guard lk(mutex_);
    if (!components_.semanticSearch) return std::nullopt;
    return components_.semanticSearch->statistics();
}

std::optional<NLParserStatistics> AIService::queryParserStatistics() const {
    std::lock_guard lk(mutex_);
    if (!components_.queryParser) return std::nullopt;
    return components_.queryParser->statistics();
}

std::optional<SummarizerStatistics> AIService::summarizerStatistics() const {
    std::lock_guard lk(mutex_);
    if (!components_.summarizer) return std::nullopt;
    return components_.summarizer->statistics();
}

AIServiceStatistics AIService::statistics() const {
    std::lock_guard lk(mutex_);
    return {isInitialized_, initializationCount_, totalOperations_};
}

void AIService::resetStatistics() {
    std::lock_guard lk(mutex_);
    totalOperations_ = 0;
    if (components_.categorizer) components_.categorizer->resetStatistics();
    if (components_.semanticSearch) components_.semanticSearch->resetStatistics();
    if (components_.queryParser) components_.queryParser->resetStatistics();
    if (components_.summarizer) components_.summarizer->resetStatistics();
}

}  // namespace kavio
