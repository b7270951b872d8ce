#pragma once
// Search that tolerates the look-alike characters text recognition confuses
// (0/O, 1/l/I, rn/m, ...): the fuzzy match pattern for a query, and edit
// distance helpers for short texts such as application names.
//
// No state; pure functions, any thread. Lengths, positions and edit steps
// count user-perceived characters (extended grapheme clusters, segmented by
// ICU), and characters that are canonically equivalent (a precomposed é and
// e + U+0301) are equal. Case-insensitive steps use full Unicode case mapping.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio {

class FuzzyMatcher {
public:
    struct Substitution {
        const char* from;
        const char* to;
    };
    // The 28 look-alike pairs, each confusion in both directions, in order.
    static const std::array<Substitution, 28> ocrSubstitutions;

    // The fuzzy FTS5 pattern of a whole query: every word an OR-group of the
    // quoted prefix terms of its variations (a single term when it has only
    // itself), the words' parts joined by " AND ". A word that is empty once
    // escaped stays, as the empty term ""*. Blank text gives "".
    static std::string expandQuery(std::string_view text);

    // The word and its look-alike forms, without duplicates, the word first.
    // Each pair is applied on its own and replaces all its occurrences
    // (matched in any letter case); pairs are never combined. A word of
    // fewer than 2 characters has only itself.
    static std::vector<std::string> generateVariations(std::string_view word);

    // A bare OR-group of the escaped variations (no quotes, no asterisks);
    // the word itself, unescaped, when it has no other form.
    static std::string ftsQueryWithVariations(std::string_view word);

    // Case-sensitive edit distance, unit costs.
    static int64_t levenshteinDistance(std::string_view a, std::string_view b);
    // 1 - distance / longer length, ignoring case; 1.0 for two empty texts.
    static double similarity(std::string_view a, std::string_view b);
    static bool areSimilar(std::string_view a, std::string_view b, double threshold);
    // Some look-alike form of `prefix` begins `text`, ignoring case.
    static bool matchesPrefix(std::string_view text, std::string_view prefix);

    struct Match {
        std::string match;
        double score;
        bool operator==(const Match&) const = default;
    };
    // The most similar candidate scoring at least `threshold` (and above 0);
    // ties go to the earlier candidate.
    static std::optional<Match> bestMatch(std::string_view query, const std::vector<std::string>& candidates,
                                          double threshold);
};

}  // namespace kavio
