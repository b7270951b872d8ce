/*
 * Walks the stored frames of a date range one hour at a time and gives an activity category to
 * each frame that has none, through the classify_ callback, writing the result back to frames_.
 * For each frame the app name is first mapped to an application id. A frame with no id while no
 * model is available is counted as leftForModel and skipped. Counters accumulate in the Outcome's
 * progress and are reported after each frame and after each window. Failures are counted, and
 * three error kinds stop the whole run.
 */
#include "kavio/ai/StoredFrameCategorizer.h"

#include <algorithm>
#include <chrono>

#include "kavio/ai/AppCategoryHints.h"
#include "kavio/common/Log.h"
#include "kavio/stores/FrameStore.h"

namespace kavio {
namespace {
constexpr Logger kLog(kKitSubsystem, "StoredFrameCategorizer");
constexpr std::chrono::seconds kWindow{3600};
constexpr std::chrono::seconds kOneSecond{1};
}  // namespace

// applicationDirs_ is optional. This constructor sets it, while the shorter one leaves it empty so
// that lookups use the AppCategoryHints overload without directories.
StoredFrameCategorizer::StoredFrameCategorizer(FrameStore& frames, Classify classify, bool modelAvailable,
                                               std::vector<std::filesystem::path> applicationDirs)
    : frames_(frames),
      classify_(std::move(classify)),
      modelAvailable_(modelAvailable),
      applicationDirs_(std::move(applicationDirs)) {}

StoredFrameCategorizer::StoredFrameCategorizer(FrameStore& frames, Classify classify, bool modelAvailable)
    : frames_(frames), classify_(std::move(classify)), modelAvailable_(modelAvailable) {}

StoredFrameCategorizer::Outcome StoredFrameCategorizer::run(const DateRange& period,
                                                            const std::function<void(const Progress&)>& onProgress) {
    Outcome out;
    // reached starts at the lower bound, so a run that finds no frame still reports a position.
    out.progress.reached = period.lowerBound;
    auto applicationIdFor = [&](const std::optional<std::string>& appName) -> std::optional<std::string> {
        if (!appName) return std::nullopt;
        return applicationDirs_ ? AppCategoryHints::applicationIdForAppName(*appName, *applicationDirs_)
                                : AppCategoryHints::applicationIdForAppName(*appName);
    };
    // Windows are 3600 s with inclusive ends. For example, a period from 10:00:00 to 11:30:00
    // gives 10:00:00-10:59:59 and then 11:00:00-11:30:00, after which end equals the upper bound
    // and the loop breaks.
    for (Date start = period.lowerBound; !(period.upperBound < start); start += kWindow) {
        const Date end = std::min(period.upperBound, start + kWindow - kOneSecond);
        auto window = frames_.fetch(start, end);
        // Oldest first, as a person reads progress.
        std::reverse(window.begin(), window.end());
        for (const auto& frame : window) {
            // Frames that already have a category are neither examined nor counted, so running the
            // same period again covers only the rest.
            if (frame.activityCategory) continue;
            out.progress.examined += 1;
            const auto bundle = applicationIdFor(frame.appName);
            if (!bundle && !modelAvailable_) {
                out.progress.leftForModel += 1;
                continue;
            }
            try {
                CaptureClassification c = classify_(frame, bundle);
                // A frame counts as byTable when an application id was found and as byModel
                // otherwise; the category is stored as its text name.
                frames_.updateActivityCategory(frame.id, text(c.classification.category));
                (bundle ? out.progress.byTable : out.progress.byModel) += 1;
            } catch (const AIError& e) {
                out.progress.failed += 1;
                out.lastError = e;
                // A generation error may quote the model or the server, who may
                // quote the frame's text: its words go to the debug log only.
                kLog.error("Frame %s not categorized: %s", frame.id.c_str(),
                           e.kind() == AIError::Kind::generationFailed ? "the model's answer could not be used"
                                                                       : e.what());
                kLog.debug("Frame %s not categorized: %s", frame.id.c_str(), e.what());
                // Once one of these kinds occurs, the run returns with stopped set. reached is
                // left at the last completed window, and the current window's remaining frames are
                // not examined.
                if (e.kind() == AIError::Kind::assetsUnavailable || e.kind() == AIError::Kind::notAvailable ||
                    e.kind() == AIError::Kind::sessionNotInitialized) {
                    out.stopped = true;
                    return out;
                }
            }
            // A frame that raised an error still triggers a progress report.
            if (onProgress) onProgress(out.progress);
        }
        out.progress.reached = end;
        if (onProgress) onProgress(out.progress);
        if (end == period.upperBound) break;
    }
    return out;
}

}  // namespace kavio
