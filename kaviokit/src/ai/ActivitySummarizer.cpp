/*
 * Produces a language-model summary of the frames captured in a period, together with measured
 * screen time per application and per category. summarize checks the range and looks up where each
 * frame's video segment ends. It then splits the period's screen time among the frames with
 * screenTimes, builds a prompt context that fits the token budget with buildContext, and asks the
 * session for an ActivitySummary. The day, week and last-hours entry points each compute a
 * DateRange, fetch its frames from the FrameStore and hand them to summarize. A mutex guards the
 * count and total time of generated summaries.
 */
#include "kavio/ai/ActivitySummarizer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "ai/PromptText.h"
#include "kavio/ai/AIError.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/search/SearchError.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio {
namespace {

constexpr std::chrono::seconds kOneSecond{1};

// Rejects a period whose end comes before its start, printing each bound as a zero-length range
// through formatDateRange.
void requireOrdered(const DateRange& r) {
    if (r.upperBound < r.lowerBound)
        throw SearchError::invalidFilter("the period starts at " + ActivitySummarizer::formatDateRange({r.lowerBound, r.lowerBound}) +
                                         ", after its end " + ActivitySummarizer::formatDateRange({r.upperBound, r.upperBound}));
}

struct Tally {
    int64_t frames = 0;
    double seconds = 0;
};

// Each percentage is the truncated integer share of total, and the 1e-9 lifts float results like
// 29.9999999 to 30. Example: 90 s out of 300 s gives 30. Rows are ordered by seconds, then frames,
// both descending; the stable sort keeps the map's alphabetical order for full ties.
std::vector<TimeShare> shares(const std::map<std::string, Tally>& tallies, double total) {
    std::vector<TimeShare> out;
    for (const auto& [name, t] : tallies)
        out.push_back({name, t.frames, t.seconds,
                       total > 0 ? static_cast<int64_t>(t.seconds * 100 / total + 1e-9) : 0});
    std::stable_sort(out.begin(), out.end(), [](const TimeShare& a, const TimeShare& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.frames > b.frames;
    });
    return out;
}

double sum(const std::vector<double>& v) {
    double total = 0;
    for (double x : v) total += x;
    return total;
}

std::string shareLine(const TimeShare& s) {
    return "- " + prompt::firstCodePoints(s.name, ActivitySummarizer::kNameLength) + ": " +
           ActivitySummarizer::formatDuration(s.seconds) + " (" + std::to_string(s.percentage) + "%)";
}

std::string clockText(const LocalDateTime& l) {
    char buf[32];
    // 12-hour clock: hour 0 prints as 12 AM, 12 as 12 PM, and 13 as 1 PM.
    int h = l.hour % 12 == 0 ? 12 : l.hour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d %s", h, l.minute, l.hour < 12 ? "AM" : "PM");
    return buf;
}

std::string dateText(const LocalDateTime& l) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // month is 1-based, and the modulo keeps the index inside the twelve names.
    return std::string(kMonths[(l.month - 1) % 12]) + " " + std::to_string(l.day) + ", " + std::to_string(l.year);
}

}  // namespace

ActivitySummarizer::ActivitySummarizer(std::shared_ptr<const LanguageModelSession> session, FrameStore& frameStore)
    : session_(std::move(session)), frameStore_(frameStore) {}

// Truncates to whole seconds and shows minutes at most. Under an hour it shows minutes, or '<1m'
// when that is zero; 3720 s gives '1h 2m' and 7200 s gives '2h'.
std::string ActivitySummarizer::formatDuration(double value) {
    const int64_t s = static_cast<int64_t>(value);
    const int64_t h = s / 3600, m = (s % 3600) / 60;
    if (s < 3600) return m == 0 ? "<1m" : std::to_string(m) + "m";
    if (m == 0) return std::to_string(h) + "h";
    return std::to_string(h) + "h " + std::to_string(m) + "m";
}

std::string ActivitySummarizer::formatDateRange(const DateRange& range) {
    const LocalDateTime a = localDateTime(range.lowerBound), b = localDateTime(range.upperBound);
    std::string out = dateText(a) + " at " + clockText(a) + " - ";
    // When both ends fall on the same local calendar day, the end shows only its clock time.
    if (a.year == b.year && a.month == b.month && a.day == b.day) return out + clockText(b);
    return out + dateText(b) + " at " + clockText(b);
}

// A rough estimate of one token per three bytes, rounded up: 10 bytes give 4.
size_t ActivitySummarizer::estimatedTokens(std::string_view text) { return (text.size() + 2) / 3; }

// Returns, for each frame index, the seconds of the period credited to that frame. Frames whose
// clipped span is empty get 0.
std::vector<double> ActivitySummarizer::screenTimes(const std::vector<Frame>& frames, const SegmentEnds& ends,
                                                    const DateRange& period) {
    const double from = std::chrono::duration<double>(period.lowerBound.time_since_epoch()).count();
    const double to = std::chrono::duration<double>(period.upperBound.time_since_epoch()).count();
    // Each frame's span: until the next frame of its display in the same
    // segment, else its segment's end.
    std::vector<size_t> order(frames.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Groups frames by display in time order, with the millisecond offset breaking ties, so each
    // frame's successor on its display is the next entry in order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Frame &p = frames[a], &q = frames[b];
        if (p.displayId != q.displayId) return p.displayId < q.displayId;
        if (p.timestamp != q.timestamp) return p.timestamp < q.timestamp;
        return p.timestampOffsetMs < q.timestampOffsetMs;
    });
    struct Span {
        double begin, end;
        size_t frame;
    };
    std::vector<Span> spans;
    for (size_t k = 0; k < order.size(); ++k) {
        const Frame& f = frames[order[k]];
        double end = to;
        // Defaults to the period's end when the frame's segment has no recorded end.
        if (auto it = ends.find(f.videoChunkId); it != ends.end()) end = static_cast<double>(it->second);
        if (k + 1 < order.size()) {
            const Frame& next = frames[order[k + 1]];
            // Never past the display's next picture, whichever segment holds it.
            if (next.displayId == f.displayId)
                end = next.videoChunkId == f.videoChunkId ? static_cast<double>(next.timestamp)
                                                          : std::min(end, static_cast<double>(next.timestamp));
        }
        // Clips the span to the period, so a frame shown before the period counts only from its
        // start. Empty or inverted spans are dropped.
        const double begin = std::max(from, static_cast<double>(f.timestamp));
        end = std::min(end, to);
        if (end > begin) spans.push_back({begin, end, order[k]});
    }
    // Between two consecutive boundaries the time goes to one of the spans
    // that cover it: the frontmost window's, else the lowest display's.
    std::vector<double> out(frames.size(), 0);
    if (spans.empty()) return out;
    std::vector<double> cuts;
    // Every span edge becomes a boundary. Between two consecutive boundaries the set of covering
    // spans does not change, so each piece can go whole to a single owner.
    for (const auto& sp : spans) cuts.push_back(sp.begin), cuts.push_back(sp.end);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<size_t> bySpanStart(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) bySpanStart[i] = i;
    std::sort(bySpanStart.begin(), bySpanStart.end(), [&](size_t a, size_t b) { return spans[a].begin < spans[b].begin; });
    std::vector<size_t> open;  // spans covering the current piece
    size_t next = 0;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const double a = cuts[c], b = cuts[c + 1];
        // Sweep: drop the spans that ended by this piece's start, then open those that began by
        // it. Walking spans by start time adds each span exactly once.
        std::erase_if(open, [&](size_t i) { return spans[i].end <= a; });
        while (next < bySpanStart.size() && spans[bySpanStart[next]].begin <= a) open.push_back(bySpanStart[next++]);
        if (open.empty()) continue;
        size_t owner = open.front();
        for (size_t i : open) {
            const Frame &f = frames[spans[i].frame], &o = frames[spans[owner].frame];
            // A frontmost frame beats one that is not frontmost; otherwise the lower displayId
            // wins. Example: spans from 10 to 20 on displays 1 and 2, neither frontmost, give
            // display 1's frame all 10 s.
            if (f.isFrontmostWindow != o.isFrontmostWindow ? f.isFrontmostWindow : f.displayId < o.displayId) owner = i;
        }
        // Each piece goes to exactly one frame, so overlapping displays are not double-counted,
        // and the output sums to the length of the union of all spans.
        out[spans[owner].frame] += b - a;
    }
    return out;
}

std::vector<TimeShare> ActivitySummarizer::applicationTimes(const std::vector<Frame>& frames,
                                                            const std::vector<double>& seconds) {
    std::map<std::string, Tally> tallies;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frames without an app name are pooled under 'Unknown'.
        auto& t = tallies[frames[i].appName.value_or("Unknown")];
        t.frames += 1;
        t.seconds += i < seconds.size() ? seconds[i] : 0;
    }
    return shares(tallies, sum(seconds));
}

std::vector<TimeShare> ActivitySummarizer::categoryTimes(const std::vector<Frame>& frames,
                                                         const std::vector<double>& seconds) {
    std::map<std::string, Tally> tallies;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& c = frames[i].activityCategory;
        // Uncategorized frames are skipped, but the total passed to shares still includes their
        // seconds, so category percentages can add up to less than 100.
        if (!c || c->empty()) continue;
        auto& t = tallies[*c];
        t.frames += 1;
        t.seconds += i < seconds.size() ? seconds[i] : 0;
    }
    return shares(tallies, sum(seconds));
}

std::string ActivitySummarizer::prompt(const std::string& context) {
    return "Generate a natural language summary of this computer activity.\n\n" + context +
           "\n\nCreate a helpful summary that tells the user what they did during this time period.\nFocus on "
           "meaningful activities and insights, not just listing apps.";
}

std::string ActivitySummarizer::buildContext(const std::vector<Frame>& frames, const std::vector<double>& seconds,
                                             const DateRange& timeRange) {
    // The head holds the period, counts, screen time and the top kMaxApplicationLines apps, and is
    // never trimmed. Only category and title lines are removed to fit the budget.
    std::vector<std::string> head = {"Time period: " + formatDateRange(timeRange),
                                     "Total frames: " + std::to_string(frames.size()),
                                     "Time on screen: " + formatDuration(sum(seconds)), "", "Activity by application:"};
    const auto apps = applicationTimes(frames, seconds);
    for (size_t i = 0; i < apps.size() && i < kMaxApplicationLines; ++i) head.push_back(shareLine(apps[i]));
    head.push_back("");

    std::vector<std::string> categories;
    for (const auto& c : categoryTimes(frames, seconds)) categories.push_back(shareLine(c));
    if (categories.size() > kMaxCategoryLines) categories.resize(kMaxCategoryLines);

    std::vector<std::string> titles;
    std::unordered_set<std::string> seen;
    for (const auto& f : frames) {
        if (titles.size() == kMaxTitleLines) break;
        // Titles are distinct, kept in frame order, capped at kMaxTitleLines.
        if (!f.windowTitle || f.windowTitle->empty() || !seen.insert(*f.windowTitle).second) continue;
        titles.push_back("- " + prompt::firstCodePoints(*f.windowTitle, kNameLength));
    }

    auto assemble = [&] {
        std::vector<std::string> lines = head;
        if (!categories.empty()) {
            lines.push_back("Activity by category:");
            lines.insert(lines.end(), categories.begin(), categories.end());
            lines.push_back("");
        }
        if (!titles.empty()) {
            lines.push_back("Sample window titles:");
            lines.insert(lines.end(), titles.begin(), titles.end());
        }
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    };
    std::string context = assemble();
    // Measures the whole message the session would send, prompt plus schema, against
    // kPromptTokenBudget.
    auto fits = [&] {
        return estimatedTokens(LanguageModelSession::messageText(prompt(context), ActivitySummary::generationSchema())) <=
               kPromptTokenBudget;
    };
    // Trims from the end: every title goes before any category line. If the head alone exceeds the
    // budget, the loop stops with nothing left to drop and returns that context unchanged.
    while (!fits() && (!titles.empty() || !categories.empty())) {
        if (!titles.empty()) titles.pop_back();
        else categories.pop_back();
        context = assemble();
    }
    return context;
}

SummaryResult ActivitySummarizer::summarize(const std::vector<Frame>& frames, const DateRange& timeRange) {
    const auto start = std::chrono::steady_clock::now();
    requireOrdered(timeRange);
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    SummaryResult result;
    result.timeRange = timeRange;
    // An empty frame list returns a fixed overview without needing a session and is not counted in
    // the statistics.
    if (frames.empty()) {
        result.summary.overview = "No activity recorded during this period.";
        result.generationTime = elapsed();
        return result;
    }
    if (!session_) throw AIError::sessionNotInitialized();
    // Segments that have ended; one still written lasts until the period's end.
    SegmentEnds ends;
    // Each distinct video chunk is looked up once. A chunk whose end is not after its start gets
    // no entry, so screenTimes treats it as open until the period's end.
    VideoChunkStore segments(frameStore_.database());
    for (const auto& f : frames) {
        if (ends.count(f.videoChunkId)) continue;
        if (auto c = segments.fetch(f.videoChunkId); c && c->endTimestamp > c->startTimestamp)
            ends[f.videoChunkId] = c->endTimestamp;
    }
    const std::vector<double> seconds = screenTimes(frames, ends, timeRange);
    result.summary = session_->respond<ActivitySummary>(prompt(buildContext(frames, seconds, timeRange)));
    result.captureCount = static_cast<int64_t>(frames.size());
    result.screenSeconds = sum(seconds);
    result.applications = applicationTimes(frames, seconds);
    result.categories = categoryTimes(frames, seconds);
    result.generationTime = elapsed();
    // Only summaries the model returned are counted; if respond throws, the statistics stay
    // unchanged.
    std::lock_guard lk(mutex_);
    summariesGenerated_ += 1;
    totalGenerationTime_ += result.generationTime;
    return result;
}

DateRange ActivitySummarizer::dayPeriod(Date date, Date now) {
    const Date start = startOfDay(date);
    const LocalDateTime l = localDateTime(start);
    // Steps one calendar day from local noon, away from midnight transitions, and then takes the
    // start of that next day.
    const Date nextDay = startOfDay(addingCalendarDays(dateFromLocal({l.year, l.month, l.day, 12, 0, 0}), 1));
    // Ends one second before the next day's start, or at now if that is earlier. A day starting
    // after now yields an end before its start, which requireOrdered rejects.
    return {start, std::min(now, nextDay - kOneSecond)};
}

DateRange ActivitySummarizer::weekPeriod(Date ending) { return {addingCalendarDays(ending, -7), ending}; }

DateRange ActivitySummarizer::hoursPeriod(double hours, Date now) {
    // Fractional hours are converted through microseconds: 1.5 gives a 90-minute period ending at
    // now.
    return {now - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(hours * 3600)),
            now};
}

SummaryResult ActivitySummarizer::summarizeDay(Date date, Date now) {
    const DateRange r = dayPeriod(date, now);
    requireOrdered(r);
    return summarize(frameStore_.fetch(r.lowerBound, r.upperBound), r);
}

SummaryResult ActivitySummarizer::summarizeWeek(Date ending) {
    const DateRange r = weekPeriod(ending);
    requireOrdered(r);
    return summarize(frameStore_.fetch(r.lowerBound, r.upperBound), r);
}

SummaryResult ActivitySummarizer::summarizeLastHours(double hours, Date now) {
    // The negated comparison also rejects NaN, which fails every comparison.
    if (!(hours >= 0) || hours > 1e6)
        throw SearchError::invalidFilter("the number of hours must be between 0 and 1000000, not " +
                                         std::to_string(hours));
    const DateRange r = hoursPeriod(hours, now);
    requireOrdered(r);
    return summarize(frameStore_.fetch(r.lowerBound, r.upperBound), r);
}

SummarizerStatistics ActivitySummarizer::statistics() const {
    std::lock_guard lk(mutex_);
    return {summariesGenerated_, totalGenerationTime_,
            summariesGenerated_ > 0 ? totalGenerationTime_ / summariesGenerated_ : 0};
}

void ActivitySummarizer::resetStatistics() {
    std::lock_guard lk(mutex_);
    summariesGenerated_ = 0;
    totalGenerationTime_ = 0;
}

}  // namespace kavio
