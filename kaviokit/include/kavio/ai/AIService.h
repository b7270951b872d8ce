#pragma once
// The one entry point of the model-backed features: it makes one session
// on the model and the categorizer, semantic search, query parser and
// summarizer that share it, forwards their operations, and counts them.
//
// Before initialize() succeeds every forwarded operation throws
// AIError::sessionNotInitialized (and counts nothing). initialize() may be
// called again: a fresh session and fresh components replace the old ones.
//
// Thread-safe: the component pointers and counters are guarded by one
// lock, which is not held while a component works, so calls run side by
// side; a call keeps the components it started with alive to its end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavio/ai/ActivityCategorizer.h"
#include "kavio/ai/ActivitySummarizer.h"
#include "kavio/ai/NaturalLanguageQueryParser.h"
#include "kavio/ai/SemanticSearch.h"
#include "kavio/ai/SystemLanguageModel.h"

namespace kavio {

class FrameStore;
class LanguageModelSession;

struct AIServiceStatistics {
    bool isInitialized = false;
    int64_t initializationCount = 0;
    int64_t totalOperations = 0;
};

class AIService {
public:
    // The process's service, made on first call if the model is available
    // then; when it is not, nullptr now and for the life of the process.

    // `frameStore` must outlive the service.
    AIService(SystemLanguageModel model, FrameStore& frameStore);

    // Throws AIError::notAvailable (state unchanged) when the model cannot be used.
    void initialize();
    // initialize() again after dropping everything; its error leaves the
    // service without components.
    void reinitialize();
    // Initialized and holding a session.
    bool ready() const;

    CaptureClassification categorize(const std::string& captureId, const std::optional<std::string>& appName,
                                      const std::optional<std::string>& appId,
                                      const std::optional<std::string>& windowTitle,
                                      const std::optional<std::string>& extractedText);
    std::vector<CaptureClassification> categorizeBatch(const std::vector<ActivityCategorizer::Item>& items);
    // The model is always asked (no application id is passed).
    CaptureClassification categorize(const Frame& frame);
    SemanticSearchResults semanticSearch(const std::string& query, int64_t limit = 50);
    QueryAnalysis analyzeQuery(const std::string& query);
    NLParseResult parseNaturalLanguageQuery(const std::string& query);
    std::pair<NLParseResult, SearchQuery> parseAndConvertQuery(const std::string& query);
    SummaryResult summarizeActivity(const std::vector<Frame>& frames, const DateRange& timeRange);
    SummaryResult summarizeDay(Date date);
    SummaryResult summarizeToday();
    SummaryResult summarizeWeek(Date ending);
    SummaryResult summarizeLastHours(double hours);

    std::optional<CategorizationStatistics> categorizationStatistics() const;
    std::optional<SemanticSearchStatistics> semanticSearchStatistics() const;
    std::optional<NLParserStatistics> queryParserStatistics() const;
    std::optional<SummarizerStatistics> summarizerStatistics() const;
    AIServiceStatistics statistics() const;
    // totalOperations to 0, then each present component's statistics.
    void resetStatistics();

    const SystemLanguageModel& model() const { return model_; }
    // The session's model and endpoint, when initialized.
    std::shared_ptr<const LanguageModelSession> session() const;

private:
    struct Components {
        std::shared_ptr<const LanguageModelSession> session;
        std::shared_ptr<ActivityCategorizer> categorizer;
        std::shared_ptr<SemanticSearch> semanticSearch;
        std::shared_ptr<NaturalLanguageQueryParser> queryParser;
        std::shared_ptr<ActivitySummarizer> summarizer;
    };
    // The component `member` of the current set, after counting `operations`;
    // throws sessionNotInitialized when it is absent.
    template <class T>
    std::shared_ptr<T> require(std::shared_ptr<T> Components::*member, int64_t operations);

    SystemLanguageModel model_;
    FrameStore& frameStore_;
    mutable std::mutex mutex_;
    Components components_;
    bool isInitialized_ = false;
    int64_t initializationCount_ = 0;
    int64_t totalOperations_ = 0;
};

}  // namespace kavio
