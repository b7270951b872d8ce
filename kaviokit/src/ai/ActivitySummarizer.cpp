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

namespace kavio {
namespace {

constexpr std::chrono::seconds kOneSecond{1};

void requireOrdered(const DateRange& r) {
    if (r.upperBound < r.lowerBound)
        throw SearchError::invalidFilter("the period starts at " + ActivitySummarizer::formatDateRange({r.lowerBound, r.lowerBound}) +
                                         ", after its end " + ActivitySummarizer::formatDateRange({r.upperBound, r.upperBound}));
}

std::vector<TimeShare> shares(const std::map<std::string, int64_t>& counts, int64_t total) {
    std::vector<TimeShare> out;
    for (const auto& [name, n] : counts)
        out.push_back({name, n, double(n) * ActivitySummarizer::kCaptureIntervalSeconds, total > 0 ? n * 100 / total : 0});
    std::stable_sort(out.begin(), out.end(), [](const TimeShare& a, const TimeShare& b) { return a.frames > b.frames; });
    return out;
}

std::string shareLine(const TimeShare& s) {
    return "- " + prompt::firstCodePoints(s.name, ActivitySummarizer::kNameLength) + ": " +
           ActivitySummarizer::formatDuration(s.seconds) + " (" + std::to_string(s.percentage) + "%)";
}

std::string clockText(const LocalDateTime& l) {
    char buf[32];
    int h = l.hour % 12 == 0 ? 12 : l.hour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d %s", h, l.minute, l.hour < 12 ? "AM" : "PM");
    return buf;
}

std::string dateText(const LocalDateTime& l) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::string(kMonths[(l.month - 1) % 12]) + " " + std::to_string(l.day) + ", " + std::to_string(l.year);
}

}  // namespace

ActivitySummarizer::ActivitySummarizer(std::shared_ptr<const LanguageModelSession> session, FrameStore& frameStore)
    : session_(std::move(session)), frameStore_(frameStore) {}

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
    if (a.year == b.year && a.month == b.month && a.day == b.day) return out + clockText(b);
    return out + dateText(b) + " at " + clockText(b);
}

size_t ActivitySummarizer::estimatedTokens(std::string_view text) { return (text.size() + 2) / 3; }

std::vector<TimeShare> ActivitySummarizer::applicationTimes(const std::vector<Frame>& frames) {
    std::map<std::string, int64_t> counts;
    for (const auto& f : frames) counts[f.appName.value_or("Unknown")] += 1;
    return shares(counts, static_cast<int64_t>(frames.size()));
}

std::vector<TimeShare> ActivitySummarizer::categoryTimes(const std::vector<Frame>& frames) {
    std::map<std::string, int64_t> counts;
    for (const auto& f : frames)
        if (f.activityCategory && !f.activityCategory->empty()) counts[*f.activityCategory] += 1;
    return shares(counts, static_cast<int64_t>(frames.size()));
}

std::string ActivitySummarizer::prompt(const std::string& context) {
    return "Generate a natural language summary of this computer activity.\n\n" + context +
           "\n\nCreate a helpful summary that tells the user what they did during this time period.\nFocus on "
           "meaningful activities and insights, not just listing apps.";
}

std::string ActivitySummarizer::buildContext(const std::vector<Frame>& frames, const DateRange& timeRange) {
    const double total = double(frames.size()) * kCaptureIntervalSeconds;
    std::vector<std::string> head = {"Time period: " + formatDateRange(timeRange),
                                     "Total frames: " + std::to_string(frames.size()),
                                     "Estimated active time: " + formatDuration(total), "", "Activity by application:"};
    const auto apps = applicationTimes(frames);
    for (size_t i = 0; i < apps.size() && i < kMaxApplicationLines; ++i) head.push_back(shareLine(apps[i]));
    head.push_back("");

    std::vector<std::string> categories;
    for (const auto& c : categoryTimes(frames)) categories.push_back(shareLine(c));
    if (categories.size() > kMaxCategoryLines) categories.resize(kMaxCategoryLines);

    std::vector<std::string> titles;
    std::unordered_set<std::string> seen;
    for (const auto& f : frames) {
        if (titles.size() == kMaxTitleLines) break;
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
    auto fits = [&] {
        return estimatedTokens(LanguageModelSession::messageText(prompt(context), ActivitySummary::generationSchema())) <=
               kPromptTokenBudget;
    };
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
    if (frames.empty()) {
        result.summary.overview = "No activity recorded during this period.";
        result.generationTime = elapsed();
        return result;
    }
    if (!session_) throw AIError::sessionNotInitialized();
    result.summary = session_->respond<ActivitySummary>(prompt(buildContext(frames, timeRange)));
    result.captureCount = static_cast<int64_t>(frames.size());
    result.applications = applicationTimes(frames);
    result.categories = categoryTimes(frames);
    result.generationTime = elapsed();
    std::lock_guard lk(mutex_);
    summariesGenerated_ += 1;
    totalGenerationTime_ += result.generationTime;
    return result;
}

DateRange ActivitySummarizer::dayPeriod(Date date, Date now) {
    const Date start = startOfDay(date);
    const LocalDateTime l = localDateTime(start);
    const Date nextDay = startOfDay(addingCalendarDays(dateFromLocal({l.year, l.month, l.day, 12, 0, 0}), 1));
    return {start, std::min(now, nextDay - kOneSecond)};
}

DateRange ActivitySummarizer::weekPeriod(Date ending) { return {addingCalendarDays(ending, -7), ending}; }

DateRange ActivitySummarizer::hoursPeriod(double hours, Date now) {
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
