#pragma once
// Classifies captures into activity categories: by the table of
// well-known applications when the application id is in it (no model),
// otherwise by asking the model with a fixed prompt built from the
// application name, the window title and the first 300 characters of the
// screen text. Keeps counts and the time spent.
//
// The session may be absent: the table and the no-information answer
// still work, and a model request throws AIError::sessionNotInitialized.
// Thread-safe; the counters change under a lock that is not held while the
// model answers, so classifications may run side by side.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavio/ai/ActivityClassification.h"

namespace kavio {

class LanguageModelSession;

struct CategorizationStatistics {
    int64_t totalCategorizations = 0;
    int64_t fastPathHits = 0;
    int64_t aiCategorizations = 0;
    double totalTime = 0;    // seconds
    double averageTime = 0;  // seconds

    double fastPathPercentage() const {
        return totalCategorizations > 0 ? double(fastPathHits) / double(totalCategorizations) * 100.0 : 0.0;
    }
    std::string formattedAverageTime() const;
};

class ActivityCategorizer {
public:
    // One capture of a batch.
    struct Item {
        std::string id;
        std::optional<std::string> appName;
        std::optional<std::string> appId;
        std::optional<std::string> windowTitle;
        std::optional<std::string> extractedText;
    };

    // Screen text beyond this many characters (code points) is not sent;
    // the application name and window title are cut to the same length.
    static constexpr size_t kPreviewLength = 300;

    explicit ActivityCategorizer(std::shared_ptr<const LanguageModelSession> session);

    // Throws AIError (the model's errors) on the model path.
    CaptureClassification categorize(const std::string& captureId, const std::optional<std::string>& appName,
                                      const std::optional<std::string>& appId,
                                      const std::optional<std::string>& windowTitle,
                                      const std::optional<std::string>& extractedText);
    // One result per item, in order; a failed model request gives that item
    // (other, 0.1, "classification_failed"). Never throws for the model.
    std::vector<CaptureClassification> categorizeBatch(const std::vector<Item>& items);

    CategorizationStatistics statistics() const;
    void resetStatistics();

    // The prompt for these inputs, or absent when none of them holds text.
    static std::optional<std::string> prompt(const std::optional<std::string>& appName,
                                             const std::optional<std::string>& windowTitle,
                                             const std::optional<std::string>& extractedText);

private:
    ActivityClassification categorizeWithAI(const std::optional<std::string>& appName,
                                            const std::optional<std::string>& windowTitle,
                                            const std::optional<std::string>& extractedText);

    std::shared_ptr<const LanguageModelSession> session_;
    mutable std::mutex mutex_;
    int64_t categorizationsPerformed_ = 0;
    int64_t fastPathHits_ = 0;
    int64_t aiCategorizationsPerformed_ = 0;
    double totalCategorizationTime_ = 0;
};

}  // namespace kavio
