/*
 * Assigns a capture to an activity category, either from a fixed application-id table or by asking
 * a language model session, and keeps call counts and elapsed time under a mutex. categorize first
 * tries AppCategoryHints::category on the app id, and a hit returns at once without using the
 * session. On a miss, categorizeWithAI builds a prompt from whichever of the three text inputs are
 * present and asks the session for a structured ActivityClassification. categorizeBatch runs
 * categorize for each item and turns AIError into a low-confidence placeholder. statistics and
 * resetStatistics read and clear the same counters that categorize updates.
 */
#include "kavio/ai/ActivityCategorizer.h"

#include <chrono>

#include "ai/PromptText.h"
#include "kavio/ai/AIError.h"
#include "kavio/ai/AppCategoryHints.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/search/SearchResults.h"

namespace kavio {
namespace {

using Steady = std::chrono::steady_clock;

// Measures on the monotonic clock, so wall-clock adjustments do not distort the timing totals. The
// result is fractional seconds.
double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Appended after the capture details. The category keys listed here are the same words as the
// text() names, which the classification schema offers the model as its choices.
constexpr const char* kCategoriesText =
    "\n\nAvailable categories:\n- meeting: Video calls, screen sharing, conferences\n- coding: Programming, "
    "development, terminal usage\n- browsing: Web browsing, internet usage\n- email: Email reading or composing\n- "
    "documents: Document editing, spreadsheets, presentations\n- creative: Design, media editing, creative work\n- "
    "communication: Chat, messaging, social media\n- entertainment: Games, streaming, music\n- other: If none of the "
    "above fit\n\nClassify this activity.";

}  // namespace

std::string CategorizationStatistics::formattedAverageTime() const { return formatSearchDuration(averageTime); }

ActivityCategorizer::ActivityCategorizer(std::shared_ptr<const LanguageModelSession> session)
    : session_(std::move(session)) {}

std::optional<std::string> ActivityCategorizer::prompt(const std::optional<std::string>& appName,
                                                       const std::optional<std::string>& windowTitle,
                                                       const std::optional<std::string>& extractedText) {
    std::vector<std::string> lines;
    // Each present, non-empty field is cut to its first kPreviewLength code points, so long screen
    // text cannot inflate the prompt. Absent fields and empty fields are both dropped.
    if (appName && !appName->empty()) lines.push_back("Application: " + prompt::firstCodePoints(*appName, kPreviewLength));
    if (windowTitle && !windowTitle->empty())
        lines.push_back("Window Title: " + prompt::firstCodePoints(*windowTitle, kPreviewLength));
    if (extractedText && !extractedText->empty())
        lines.push_back("Screen Content Preview: " + prompt::firstCodePoints(*extractedText, kPreviewLength));
    // When there is nothing to describe, no prompt is built, and categorizeWithAI reads nullopt as
    // having no information.
    if (lines.empty()) return std::nullopt;
    std::string p = "Classify this computer activity into a category based on the following information.\n\n";
    // Joins the lines with newlines and adds no trailing newline, because kCategoriesText starts
    // with its own blank line.
    for (size_t i = 0; i < lines.size(); ++i) p += (i ? "\n" : "") + lines[i];
    return p + kCategoriesText;
}

ActivityClassification ActivityCategorizer::categorizeWithAI(const std::optional<std::string>& appName,
                                                             const std::optional<std::string>& windowTitle,
                                                             const std::optional<std::string>& extractedText) {
    auto text = prompt(appName, windowTitle, extractedText);
    // With no usable input, returns other at confidence 0.3 without touching the session. A
    // missing session therefore does not throw in this case.
    if (!text) return {ActivityCategory::other, 0.3, std::nullopt};
    if (!session_) throw AIError::sessionNotInitialized();
    return session_->respond<ActivityClassification>(*text);
}

CaptureClassification ActivityCategorizer::categorize(const std::string& captureId,
                                                      const std::optional<std::string>& appName,
                                                      const std::optional<std::string>& appId,
                                                      const std::optional<std::string>& windowTitle,
                                                      const std::optional<std::string>& extractedText) {
    const auto start = Steady::now();
    // Fast path: a listed app id maps straight to its category at a fixed confidence of 0.95, with
    // no model call.
    if (auto category = AppCategoryHints::category(appId)) {
        CaptureClassification result{captureId, {*category, 0.95, std::nullopt}, now()};
        std::lock_guard lk(mutex_);
        fastPathHits_ += 1;
        categorizationsPerformed_ += 1;
        totalCategorizationTime_ += secondsSince(start);
        return result;
    }
    try {
        ActivityClassification c = categorizeWithAI(appName, windowTitle, extractedText);
        CaptureClassification result{captureId, std::move(c), now()};
        std::lock_guard lk(mutex_);
        aiCategorizationsPerformed_ += 1;
        categorizationsPerformed_ += 1;
        totalCategorizationTime_ += secondsSince(start);
        return result;
    } catch (...) {
        std::lock_guard lk(mutex_);
        categorizationsPerformed_ += 1;
        totalCategorizationTime_ += secondsSince(start);
        throw;
    }
}

std::vector<CaptureClassification> ActivityCategorizer::categorizeBatch(const std::vector<Item>& items) {
    std::vector<CaptureClassification> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        try {
            out.push_back(categorize(item.id, item.appName, item.appId, item.windowTitle, item.extractedText));
        } catch (const AIError&) {
            out.push_back({item.id, {ActivityCategory::other, 0.1, std::string("classification_failed")}, now()});
        }
    }
    return out;
}

CategorizationStatistics ActivityCategorizer::statistics() const {
    std::lock_guard lk(mutex_);
    CategorizationStatistics s;
    s.totalCategorizations = categorizationsPerformed_;
    s.fastPathHits = fastPathHits_;
    s.aiCategorizations = aiCategorizationsPerformed_;
    s.totalTime = totalCategorizationTime_;
    // Averages over every attempt, including failed ones, and gives 0 before any call instead of
    // dividing by zero. Example: 3 calls totalling 0.6 s give 0.2 s.
    s.averageTime = categorizationsPerformed_ > 0 ? totalCategorizationTime_ / categorizationsPerformed_ : 0;
    return s;
}

void ActivityCategorizer::resetStatistics() {
    std::lock_guard lk(mutex_);
    categorizationsPerformed_ = 0;
    fastPathHits_ = 0;
    aiCategorizationsPerformed_ = 0;
    totalCategorizationTime_ = 0;
}

}  // namespace kavio
