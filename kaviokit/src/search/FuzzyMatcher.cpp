#include "kavio/search/FuzzyMatcher.h"

#include <algorithm>

#include "kavio/search/MatchPattern.h"
#include "search/UnicodeText.h"

namespace kavio {

const std::array<FuzzyMatcher::Substitution, 28> FuzzyMatcher::ocrSubstitutions = {{
    {"0", "O"}, {"O", "0"}, {"1", "l"}, {"l", "1"}, {"1", "I"}, {"I", "1"}, {"l", "I"},
    {"I", "l"}, {"5", "S"}, {"S", "5"}, {"8", "B"}, {"B", "8"}, {"6", "G"}, {"G", "6"},
    {"2", "Z"}, {"Z", "2"}, {"rn", "m"}, {"m", "rn"}, {"cl", "d"}, {"d", "cl"}, {"vv", "w"},
    {"w", "vv"}, {"ii", "u"}, {"u", "ii"}, {"nn", "m"}, {"m", "nn"}, {".", ","}, {",", "."},
}};

namespace {

using Clusters = std::vector<std::string_view>;

bool matchesAt(const Clusters& cs, size_t i, std::string_view from) {
    if (i + from.size() > cs.size()) return false;
    for (size_t k = 0; k < from.size(); ++k)
        if (!unicode::clusterFoldsTo(cs[i + k], from[k])) return false;
    return true;
}

// Every non-overlapping occurrence, left to right, matched in any case and
// only on whole characters (the o of o + U+0301 is not an o).
std::optional<std::string> replacingAll(const Clusters& cs, std::string_view from, std::string_view to) {
    std::string out;
    bool found = false;
    for (size_t i = 0; i < cs.size();) {
        if (matchesAt(cs, i, from)) {
            out += to;
            i += from.size();
            found = true;
        } else {
            out += cs[i];
            ++i;
        }
    }
    if (!found) return std::nullopt;
    return out;
}

// Characters of `s`, each in canonical composed form for comparing.
std::vector<std::string> comparableCharacters(std::string_view s) {
    std::string c = unicode::composed(s);
    std::vector<std::string> out;
    for (auto cluster : unicode::graphemeClusters(c)) out.emplace_back(cluster);
    return out;
}

int64_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty()) return static_cast<int64_t>(b.size());
    if (b.empty()) return static_cast<int64_t>(a.size());
    std::vector<int64_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = static_cast<int64_t>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            int64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

}  // namespace

std::vector<std::string> FuzzyMatcher::generateVariations(std::string_view word) {
    Clusters cs = unicode::graphemeClusters(word);
    std::vector<std::string> out{std::string(word)};
    if (cs.size() < 2) return out;
    for (const auto& pair : ocrSubstitutions) {
        auto v = replacingAll(cs, pair.from, pair.to);
        if (v && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(std::move(*v));
    }
    return out;
}

std::string FuzzyMatcher::expandQuery(std::string_view text) {
    std::vector<std::string> parts;
    for (const auto& word : MatchPattern::words(text)) {
        auto v = generateVariations(word);
        if (v.size() < 2) {
            parts.push_back(MatchPattern::quotedPrefixTerm(word));
            continue;
        }
        std::vector<std::string> terms;
        terms.reserve(v.size());
        for (const auto& form : v) terms.push_back(MatchPattern::quotedPrefixTerm(form));
        parts.push_back(MatchPattern::anyOf(terms));
    }
    // " AND ", not a space: SQLite 3.40 rejects the implicit AND beside a group.
    return MatchPattern::allOf(parts);
}

std::string FuzzyMatcher::ftsQueryWithVariations(std::string_view word) {
    auto v = generateVariations(word);
    if (v.size() == 1) return std::string(word);
    std::vector<std::string> escapedForms;
    for (const auto& form : v) escapedForms.push_back(MatchPattern::escaped(form));
    return MatchPattern::anyOf(escapedForms);
}

int64_t FuzzyMatcher::levenshteinDistance(std::string_view a, std::string_view b) {
    return distance(comparableCharacters(a), comparableCharacters(b));
}

double FuzzyMatcher::similarity(std::string_view a, std::string_view b) {
    size_t m = std::max(comparableCharacters(a).size(), comparableCharacters(b).size());
    if (m == 0) return 1.0;
    int64_t d = levenshteinDistance(unicode::lowercased(a), unicode::lowercased(b));
    return 1.0 - static_cast<double>(d) / static_cast<double>(m);
}

bool FuzzyMatcher::areSimilar(std::string_view a, std::string_view b, double threshold) {
    return similarity(a, b) >= threshold;
}

bool FuzzyMatcher::matchesPrefix(std::string_view text, std::string_view prefix) {
    auto textChars = comparableCharacters(unicode::lowercased(text));
    for (const auto& form : generateVariations(unicode::lowercased(prefix))) {
        auto p = comparableCharacters(unicode::lowercased(form));
        if (p.size() <= textChars.size() && std::equal(p.begin(), p.end(), textChars.begin())) return true;
    }
    return false;
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::bestMatch(std::string_view query,
                                                           const std::vector<std::string>& candidates,
                                                           double threshold) {
    std::string q = unicode::lowercased(query);
    std::optional<Match> best;
    double bestScore = 0;
    for (const auto& c : candidates) {
        double score = similarity(q, unicode::lowercased(c));
        if (score >= threshold && score > bestScore) {
            best = Match{c, score};
            bestScore = score;
        }
    }
    return best;
}

}  // namespace kavio
