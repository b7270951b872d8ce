/*
 * Turns a free-text search query into search terms and filters by asking a language model session
 * for a QueryAnalysis, then mapping its fields through fixed word tables. search times only the
 * model call, builds an OR query from the keywords and concepts, and derives date, hour, app and
 * activity filters from the current time and calendar. It then adds the elapsed time to running
 * counters guarded by mutex_. statistics and resetStatistics read and clear those counters under
 * the same lock.
 */
#include "kavio/ai/SemanticSearch.h"

#include <chrono>
#include <unordered_map>

#include "kavio/ai/AIError.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/search/MatchPattern.h"
#include "search/UnicodeText.h"

namespace kavio {
namespace {

constexpr std::chrono::seconds kOneSecond{1};

std::string lowered(const std::string& s) { return unicode::lowercased(s); }

}  // namespace

// The session may be null; the object is still built, and analyzeQuery throws
// sessionNotInitialized on each use.
SemanticSearch::SemanticSearch(std::shared_ptr<const LanguageModelSession> session) : session_(std::move(session)) {}

std::string SemanticSearch::prompt(const std::string& query) {
    // The query is inserted verbatim between quotes. The seven points listed match the seven
    // fields of QueryAnalysis::generationSchema.
    return "Analyze this search query for a screen capture search application.\nThe user wants to find something "
           "they saw on their screen.\n\nQuery: \"" +
           query +
           "\"\n\nExtract:\n1. Keywords to search for in captured text\n2. Related concepts and synonyms\n3. "
           "Application names if mentioned\n4. Time references (yesterday, last week, etc.)\n5. Time of day (morning, "
           "afternoon, evening)\n6. Activity hints (meeting, coding, browsing, etc.)\n7. Whether asking about time "
           "spent or duration";
}

QueryAnalysis SemanticSearch::analyzeQuery(const std::string& query) {
    if (!session_) throw AIError::sessionNotInitialized();
    // respond<QueryAnalysis> asks the session for an answer in QueryAnalysis form; its errors
    // propagate to the caller unchanged.
    return session_->respond<QueryAnalysis>(prompt(query));
}

SemanticSearchResults SemanticSearch::search(const std::string& query, int64_t) {
    const auto start = std::chrono::steady_clock::now();
    QueryAnalysis analysis = analyzeQuery(query);
    // The steady clock brackets only the model call, so building the query and the filters is not
    // counted; the result is in seconds as a double.
    const double analysisTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SemanticSearchResults results{query, analysis, buildEnhancedQuery(analysis),
                                  derivedFilters(analysis, now(), Calendar::current()), analysisTime};
    // The lock covers only the counters. The model call stays outside it, so concurrent searches
    // do not wait on each other.
    std::lock_guard lk(mutex_);
    queriesAnalyzed_ += 1;
    totalAnalysisTime_ += analysisTime;
    return results;
}

std::string SemanticSearch::buildEnhancedQuery(const QueryAnalysis& analysis) {
    std::string out;
    auto add = [&](const std::string& word) {
        // Each word is escaped, then trimmed. For example, keywords {"swift", "  "} and concepts
        // {"ios"} give "swift"* OR "ios"*: the blank word is dropped, keywords come before
        // concepts, and duplicates are kept.
        std::string term(MatchPattern::trimmed(MatchPattern::escaped(word)));
        // A term without a letter or digit is an empty phrase that never
        // matches; inside " OR " it only costs time.
        if (term.empty() || !MatchPattern::hasSearchableText(term)) return;
        if (!out.empty()) out += " OR ";
        out += "\"" + term + "\"*";
    };
    for (const auto& k : analysis.keywords) add(k);
    for (const auto& c : analysis.concepts) add(c);
    return out;
}

std::optional<DateRange> SemanticSearch::dateRange(const std::optional<std::string>& timeReference, Date now,
                                                   const Calendar& calendar) {
    if (!timeReference) return std::nullopt;
    // Matching is case-insensitive but the phrase must match whole, so "Yesterday" is accepted
    // while "two days ago" gives nullopt.
    const std::string t = lowered(*timeReference);
    if (t == "today") return DateRange{startOfDay(now), now};
    // Both ends are inclusive. On a Tuesday this runs from Monday 00:00:00 to Monday 23:59:59, one
    // second before today's start.
    if (t == "yesterday") return DateRange{startOfDay(addingCalendarDays(now, -1)), startOfDay(now) - kOneSecond};
    // The first day of the week comes from the calendar passed in, not from a fixed weekday.
    if (t == "this week") return DateRange{calendar.startOfWeek(now), now};
    if (t == "last week")
        return DateRange{calendar.startOfWeek(addingCalendarDays(now, -7)), calendar.startOfWeek(now) - kOneSecond};
    if (t == "this month") return DateRange{startOfMonth(now), now};
    if (t == "last month")
        return DateRange{startOfMonth(addingCalendarMonths(now, -1)), startOfMonth(now) - kOneSecond};
    return std::nullopt;
}

std::optional<HourRange> SemanticSearch::timeOfDayRange(const std::optional<std::string>& timeOfDay) {
    if (!timeOfDay) return std::nullopt;
    const std::string t = lowered(*timeOfDay);
    // Hours are inclusive. "night" is hour 23 only, and hours 0 to 5 match no word. These bounds
    // differ from TimeExpressionParser's slots, where evening ends at 21.
    if (t == "morning") return HourRange{6, 11};
    if (t == "afternoon") return HourRange{12, 17};
    if (t == "evening") return HourRange{18, 22};
    if (t == "night") return HourRange{23, 23};
    return std::nullopt;
}

std::optional<ActivityCategory> SemanticSearch::activityCategory(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    using C = ActivityCategory;
    // The table is allocated once and never freed, so no destructor runs at exit; after that it is
    // only read. Keys are lowercase whole phrases, and the hint is lowercased before lookup, so
    // "Zoom" finds "zoom" but "zoom call" finds nothing.
    static const auto* table = new std::unordered_map<std::string, ActivityCategory>{
        {"meeting", C::meeting},         {"meetings", C::meeting},        {"call", C::meeting},
        {"calls", C::meeting},           {"video call", C::meeting},      {"conference", C::meeting},
        {"zoom", C::meeting},            {"coding", C::coding},           {"code", C::coding},
        {"programming", C::coding},      {"development", C::coding},      {"terminal", C::coding},
        {"browsing", C::browsing},       {"web", C::browsing},            {"internet", C::browsing},
        {"browser", C::browsing},        {"email", C::email},             {"emails", C::email},
        {"mail", C::email},              {"documents", C::documents},     {"document", C::documents},
        {"writing", C::documents},       {"spreadsheet", C::documents},   {"presentation", C::documents},
        {"creative", C::creative},       {"design", C::creative},         {"editing", C::creative},
        {"photoshop", C::creative},      {"figma", C::creative},          {"communication", C::communication},
        {"chat", C::communication},      {"messaging", C::communication}, {"slack", C::communication},
        {"entertainment", C::entertainment}, {"video", C::entertainment}, {"music", C::entertainment},
        {"streaming", C::entertainment}, {"youtube", C::entertainment},
    };
    auto it = table->find(lowered(*hint));
    if (it == table->end()) return std::nullopt;
    return it->second;
}

DerivedSearchFilters SemanticSearch::derivedFilters(const QueryAnalysis& a, Date now, const Calendar& calendar) {
    DerivedSearchFilters f;
    f.dateRange = dateRange(a.timeReference, now, calendar);
    f.timeOfDayRange = timeOfDayRange(a.timeOfDay);
    // An empty app list leaves the filter unset rather than setting a filter that matches no app.
    if (!a.appNames.empty()) f.appNames = a.appNames;
    f.activityCategory = activityCategory(a.activityHint);
    return f;
}

SemanticSearchStatistics SemanticSearch::statistics() const {
    std::lock_guard lk(mutex_);
    // With no queries the average is 0, which avoids dividing by zero.
    return {queriesAnalyzed_, totalAnalysisTime_, queriesAnalyzed_ > 0 ? totalAnalysisTime_ / queriesAnalyzed_ : 0};
}

void SemanticSearch::resetStatistics() {
    std::lock_guard lk(mutex_);
    queriesAnalyzed_ = 0;
    totalAnalysisTime_ = 0;
}

}  // namespace kavio
