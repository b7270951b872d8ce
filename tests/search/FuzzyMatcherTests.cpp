// Look-alike variations, the fuzzy pattern and the edit-distance helpers,
// counted in user-perceived characters.
#include <gtest/gtest.h>

#include <set>

#include "kavio/search/FuzzyMatcher.h"

using namespace kavio;

namespace {

using Set = std::set<std::string>;

Set variations(std::string_view w) {
    auto v = FuzzyMatcher::generateVariations(w);
    Set s(v.begin(), v.end());
    EXPECT_EQ(s.size(), v.size()) << "duplicates in the variations of " << w;
    return s;
}

// The parts of a fuzzy pattern, each as the set of its alternatives.
std::vector<Set> parts(const std::string& pattern) {
    std::vector<Set> out;
    size_t pos = 0;
    while (pos <= pattern.size()) {
        size_t next = pattern.find(" AND ", pos);
        std::string part = pattern.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        Set alts;
        if (!part.empty() && part.front() == '(') {
            EXPECT_EQ(part.back(), ')') << part;
            part = part.substr(1, part.size() - 2);
            size_t p = 0;
            while (true) {
                size_t q = part.find(" OR ", p);
                alts.insert(part.substr(p, q == std::string::npos ? std::string::npos : q - p));
                if (q == std::string::npos) break;
                p = q + 4;
            }
        } else {
            alts.insert(part);
        }
        out.push_back(alts);
        if (next == std::string::npos) break;
        pos = next + 5;
    }
    return out;
}

Set terms(std::initializer_list<const char*> words) {
    Set s;
    for (const char* w : words) s.insert(std::string("\"") + w + "\"*");
    return s;
}

}  // namespace

TEST(FuzzyMatcher, SubstitutionTable) {
    const auto& t = FuzzyMatcher::ocrSubstitutions;
    ASSERT_EQ(t.size(), 28u);
    // Every confusion is listed in both directions, next to each other.
    for (size_t i = 0; i < t.size(); i += 2) {
        EXPECT_STREQ(t[i].from, t[i + 1].to) << i;
        EXPECT_STREQ(t[i].to, t[i + 1].from) << i;
    }
    EXPECT_STREQ(t[16].from, "rn");
    EXPECT_STREQ(t[16].to, "m");
    EXPECT_STREQ(t[26].from, ".");
}

struct VariationCase {
    const char* word;
    Set expected;
};

void PrintTo(const VariationCase& c, std::ostream* os) { *os << c.word; }
template <class T>
std::string caseName(const ::testing::TestParamInfo<T>& info) {
    return "case" + std::to_string(info.index);
}

class Variations : public ::testing::TestWithParam<VariationCase> {};

TEST_P(Variations, AreExactlyTheseForms) {
    EXPECT_EQ(variations(GetParam().word), GetParam().expected);
    EXPECT_EQ(FuzzyMatcher::generateVariations(GetParam().word).front(), GetParam().word) << "the word comes first";
}

INSTANTIATE_TEST_SUITE_P(
    Words, Variations,
    ::testing::Values(
        // Each pair replaces all its occurrences in one step; pairs never combine.
        VariationCase{"Mom", {"Mom", "M0m", "rnorn", "nnonn"}},
        VariationCase{"10", {"10", "1O", "l0", "I0"}},
        VariationCase{"he1lo", {"he1lo", "he1l0", "hello", "he11o", "heIlo", "he1Io"}},
        VariationCase{"world", {"world", "w0rld", "wor1d", "worId", "worlcl", "vvorld"}},
        VariationCase{"x", {"x"}}, VariationCase{"0", {"0"}}, VariationCase{"xy", {"xy"}},
        VariationCase{"ab", {"ab", "a8"}},
        // Letters are matched in any case: pair 4 turns both l and L into 1.
        VariationCase{"LoL", {"LoL", "L0L", "1o1", "IoI"}},
        VariationCase{"SOS", {"SOS", "S0S", "5O5"}},
        // Overlapping sequences are replaced left to right, without overlap.
        VariationCase{"nnn", {"nnn", "mn"}}, VariationCase{"iii", {"iii", "111", "lll", "ui"}},
        VariationCase{"3.14,15", {"3.14,15", "3,14,15", "3.14.15", "3.I4,I5", "3.l4,l5", "3.14,1S"}},
        // Whole characters only: the o of o + U+0301 is not an o.
        VariationCase{"o\u0301o", {"o\u0301o", "o\u03010"}},
        // One user-perceived character has only itself.
        VariationCase{"e\u0301", {"e\u0301"}}, VariationCase{"👍🏽", {"👍🏽"}},
        VariationCase{"👨‍👩‍👧", {"👨‍👩‍👧"}},
        // Case folding reaches beyond ASCII: long s folds to s.
        VariationCase{"\u017Fo", {"\u017Fo", "\u017F0", "5o"}}),
    caseName<VariationCase>);

TEST(FuzzyMatcher, ExpandQueryWorkedExamples) {
    EXPECT_EQ(FuzzyMatcher::expandQuery(""), "");
    EXPECT_EQ(FuzzyMatcher::expandQuery(" \t\n"), "");
    EXPECT_EQ(FuzzyMatcher::expandQuery("xy"), "\"xy\"*");
    EXPECT_EQ(FuzzyMatcher::expandQuery("x"), "\"x\"*");

    auto p = parts(FuzzyMatcher::expandQuery("he1lo world"));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], terms({"he1lo", "he1l0", "hello", "he11o", "heIlo", "he1Io"}));
    EXPECT_EQ(p[1], terms({"world", "w0rld", "wor1d", "worId", "worlcl", "vvorld"}));

    p = parts(FuzzyMatcher::expandQuery("Mom xy 10"));
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], terms({"Mom", "M0m", "rnorn", "nnonn"}));
    EXPECT_EQ(p[1], terms({"xy"}));
    EXPECT_EQ(p[2], terms({"10", "1O", "l0", "I0"}));
    // Words are joined by " AND ": SQLite 3.40 rejects the implicit AND next to a group.
    EXPECT_NE(FuzzyMatcher::expandQuery("xy Mom").find("\"xy\"* AND ("), std::string::npos);
}

TEST(FuzzyMatcher, ExpandQueryEscapesEveryTerm) {
    // A word of only asterisks is the empty term; the other words are unaffected.
    auto p = parts(FuzzyMatcher::expandQuery("xy *** xq"));
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], terms({"xy"}));
    EXPECT_EQ(p[1], Set{"\"\"*"});
    EXPECT_EQ(p[2], terms({"xq"}));

    // Quotes doubled, asterisks and parentheses gone, operators quoted.
    EXPECT_EQ(FuzzyMatcher::expandQuery("(x\"y)*"), "\"x\"\"y\"*");
    EXPECT_EQ(FuzzyMatcher::expandQuery("NEAR"), "\"NEAR\"*");
    p = parts(FuzzyMatcher::expandQuery("OR"));
    EXPECT_EQ(p[0], terms({"OR", "0R"}));
    p = parts(FuzzyMatcher::expandQuery("\"1\""));
    EXPECT_EQ(p[0], terms({"\"\"1\"\"", "\"\"l\"\"", "\"\"I\"\""}));
}

TEST(FuzzyMatcher, FtsQueryWithVariations) {
    EXPECT_EQ(FuzzyMatcher::ftsQueryWithVariations("x"), "x");
    EXPECT_EQ(FuzzyMatcher::ftsQueryWithVariations("x\"y*"), "x\"y*") << "a single form is returned unchanged";
    auto p = parts(FuzzyMatcher::ftsQueryWithVariations("10"));
    EXPECT_EQ(p[0], (Set{"10", "1O", "l0", "I0"}));
    p = parts(FuzzyMatcher::ftsQueryWithVariations("1\"*"));
    EXPECT_EQ(p[0], (Set{"1\"\"", "l\"\"", "I\"\""}));
}

struct DistanceCase {
    const char* a;
    const char* b;
    int64_t distance;
};

void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.a << " / " << c.b; }

class Distance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(Distance, CountsUserPerceivedCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(FuzzyMatcher::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(FuzzyMatcher::levenshteinDistance(c.b, c.a), c.distance) << "symmetric";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Distance,
    ::testing::Values(DistanceCase{"", "abc", 3}, DistanceCase{"", "", 0}, DistanceCase{"kitten", "sitting", 3},
                      DistanceCase{"ABC", "abc", 3}, DistanceCase{"flaw", "lawn", 2},
                      // Combining marks belong to their base; equivalent spellings are equal.
                      DistanceCase{"cafe\u0301", "cafe", 1}, DistanceCase{"cafe\u0301", "caf\u00e9", 0},
                      DistanceCase{"\u1112\u1161\u11ab", "\ud55c", 0},
                      // Emoji modifiers, ZWJ sequences, flags and variation selectors.
                      DistanceCase{"👍🏽", "👍", 1}, DistanceCase{"a👍🏽b", "ab", 1},
                      DistanceCase{"👨‍👩‍👧", "", 1}, DistanceCase{"👨‍👩‍👧x", "👨‍👩‍👦x", 1},
                      DistanceCase{"🇩🇪", "🇫🇷", 1}, DistanceCase{"🇩🇪🇫🇷", "", 2},
                      DistanceCase{"\u2764\ufe0f", "\u2764", 1}, DistanceCase{"a\r\nb", "ab", 1},
                      DistanceCase{"日本語", "日本", 1}),
    caseName<DistanceCase>);

TEST(FuzzyMatcher, Similarity) {
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("ABC", "abc"), 1.0);
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("abcd", "abce"), 0.75);
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("", "abc"), 0.0);
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("ÉCOLE", "école"), 1.0) << "case mapping beyond ASCII";
    EXPECT_DOUBLE_EQ(FuzzyMatcher::similarity("👍🏽x", "👍🏽y"), 0.5);
    EXPECT_TRUE(FuzzyMatcher::areSimilar("Firefox", "firefx", 0.8));
    EXPECT_FALSE(FuzzyMatcher::areSimilar("Firefox", "Files", 0.8));
    EXPECT_TRUE(FuzzyMatcher::areSimilar("a", "b", 0.0));
}

TEST(FuzzyMatcher, BestMatch) {
    EXPECT_FALSE(FuzzyMatcher::bestMatch("x", {}, 0.0));
    auto m = FuzzyMatcher::bestMatch("firefx", {"Files", "Firefox", "Firefly"}, 0.5);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->match, "Firefox") << "returned in its own case";
    EXPECT_DOUBLE_EQ(m->score, 1.0 - 1.0 / 7.0);
    // Equal best scores: the first wins.
    m = FuzzyMatcher::bestMatch("abcd", {"abce", "abcf"}, 0.5);
    EXPECT_EQ(m->match, "abce");
    // Below the threshold, and a score of exactly 0 even at threshold 0.
    EXPECT_FALSE(FuzzyMatcher::bestMatch("firefx", {"Files"}, 0.9));
    EXPECT_FALSE(FuzzyMatcher::bestMatch("abc", {"xyz"}, 0.0));
    EXPECT_EQ(FuzzyMatcher::bestMatch("abc", {"xyz", "xbc"}, 0.0)->match, "xbc");
}

TEST(FuzzyMatcher, MatchesPrefix) {
    struct Case {
        const char* text;
        const char* prefix;
        bool expected;
    };
    const Case cases[] = {
        {"Safari", "5af", true},       // pair 9 turns 5 into S
        {"Safari", "SAF", true},       // case ignored
        {"Safari", "xaf", false},
        {"rnail", "mai", true},        // m -> rn
        {"Mail", "rnai", true},        // rn -> m
        {"Mail", "Mailbox", false},    // longer than the text
        {"Mail", "", true},
        {"e\u0301cole", "e", false},   // é is not e
        {"e\u0301cole", "\u00e9c", true},
        {"ÉCOLE", "éco", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FuzzyMatcher::matchesPrefix(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}
