#pragma once
// Summaries of what the user did in a period: the period's frames are
// condensed by fixed rules into a short plain-text context (frame count,
// time on screen, time per application and per activity category, sample
// window titles) and the model writes an ActivitySummary from it.
//
// Only changed pictures are stored, so a frame stands for the time it was on
// screen: until the next frame of its display in the same segment, or its
// segment's end (a pause or an idle stretch ends a segment), never past the
// period. Displays side by side are not counted twice: at any moment the
// time goes to one frame, the frontmost window's where one shows it, else
// the lowest display's.
//
// The context stays small whatever the number of frames: at most 10
// application lines and 20 category lines, 20 window titles, every name
// and title cut to 80 characters (whole code points, malformed bytes
// replaced), and the whole prompt kept within kPromptTokenBudget estimated
// tokens by dropping window titles, then category lines, from the end. A
// long day therefore cannot overflow a server that cuts prompts without
// telling anyone.
//
// A period that starts after it ends is refused with
// SearchError::invalidFilter before the frame store is asked.
//
// Thread-safe; the counters change under a lock that is not held while the
// frame store or the model answers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/ai/ActivitySummary.h"
#include "kavio/common/Calendar.h"
#include "kavio/models/Frame.h"

namespace kavio {

class FrameStore;
class LanguageModelSession;

class ActivitySummarizer {
public:
    static constexpr size_t kMaxApplicationLines = 10;
    static constexpr size_t kMaxCategoryLines = 20;
    static constexpr size_t kMaxTitleLines = 20;
    static constexpr size_t kNameLength = 80;
    static constexpr size_t kPromptTokenBudget = 3000;

    ActivitySummarizer(std::shared_ptr<const LanguageModelSession> session, FrameStore& frameStore);

    // Throws AIError (model), SearchError::invalidFilter (reversed period).
    SummaryResult summarize(const std::vector<Frame>& frames, const DateRange& timeRange);
    // Also throws the frame store's errors.
    SummaryResult summarizeDay(Date date) { return summarizeDay(date, kavio::now()); }
    SummaryResult summarizeDay(Date date, Date now);
    SummaryResult summarizeWeek(Date ending);
    SummaryResult summarizeLastHours(double hours) { return summarizeLastHours(hours, kavio::now()); }
    SummaryResult summarizeLastHours(double hours, Date now);

    SummarizerStatistics statistics() const;
    void resetStatistics();

    // The periods of the operations above: the day of `date` up to the
    // earlier of now and its last second; the 7 calendar days before
    // `ending`; the last `hours` hours.
    static DateRange dayPeriod(Date date, Date now);
    static DateRange weekPeriod(Date ending);
    static DateRange hoursPeriod(double hours, Date now);

    // The end of each segment that has ended (epoch seconds), by id.
    using SegmentEnds = std::map<std::string, int64_t>;
    // Seconds each frame counts for in `period` (see above); a segment not
    // in `ends` is still being written and lasts until the period's end.
    static std::vector<double> screenTimes(const std::vector<Frame>& frames, const SegmentEnds& ends,
                                           const DateRange& period);
    // The context for frames in a period with their screen times, and the prompt around it.
    static std::string buildContext(const std::vector<Frame>& frames, const std::vector<double>& seconds,
                                    const DateRange& timeRange);
    static std::string prompt(const std::string& context);
    // Time per application ("Unknown" for frames without one) and per
    // category text, largest first (equal times by name); shares are of
    // all the frames' time.
    static std::vector<TimeShare> applicationTimes(const std::vector<Frame>& frames, const std::vector<double>& seconds);
    static std::vector<TimeShare> categoryTimes(const std::vector<Frame>& frames, const std::vector<double>& seconds);
    // "<1m", "45m", "2h", "1h 1m" of whole seconds.
    static std::string formatDuration(double seconds);
    // "Mar 5, 2025 at 9:00 AM - 5:00 PM" (the end's date only when it is another day).
    static std::string formatDateRange(const DateRange& range);
    // A deliberately high estimate of the tokens a text takes: one per three
    // bytes of UTF-8, so that scripts of many bytes per letter count fully.
    static size_t estimatedTokens(std::string_view text);

private:
    std::shared_ptr<const LanguageModelSession> session_;
    FrameStore& frameStore_;
    mutable std::mutex mutex_;
    int64_t summariesGenerated_ = 0;
    double totalGenerationTime_ = 0;
};

}  // namespace kavio
