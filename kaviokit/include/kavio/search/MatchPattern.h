#pragma once
// Building FTS5 match patterns from typed text. Typed words reach the index
// only as quoted prefix terms, so FTS5 operators a user types (AND, OR, NOT,
// NEAR, column filters, ^, *) are searched as words and never interpreted.
//
// Joining: words that must all match are joined with " AND " wherever one of
// them may be a parenthesised group. SQLite 3.40 (Debian 12) rejects the
// implicit AND next to a group: `"foo"* ("bar"* OR "baz"*)` is a syntax error
// there. Plain quoted terms may still be joined by a space.
//
// Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kavio::MatchPattern {

// `text` without leading and trailing whitespace and line breaks (space
// separators, tab, U+000A-U+000D, U+0085, U+2028, U+2029).
std::string_view trimmed(std::string_view text);
// True when nothing is left after trimming.
bool isBlank(std::string_view text);

// The typed words: the trimmed text split at horizontal whitespace (space
// separators and tab; a line break stays inside its word), empty pieces dropped.
std::vector<std::string> words(std::string_view text);

// Term escaping: every double quote doubled, then every asterisk, opening
// and closing parenthesis deleted. NUL characters are deleted too: SQLite
// reads the pattern as a C string and would cut it, quote open, at a NUL.
std::string escaped(std::string_view word);
// A double quote, the escaped word, a double quote and an asterisk.
std::string quotedPrefixTerm(std::string_view word);

// The simple pattern: the quoted prefix terms of the words that are not
// empty once escaped, joined by a single space; "" when there are none.
// `error "log"(x)*` gives `"error"* """log""x"*`.
std::string simple(std::string_view text);

// Parts that must all match, joined by " AND ".
std::string allOf(const std::vector<std::string>& parts);
// Alternatives: "(" + parts joined by " OR " + ")".
std::string anyOf(const std::vector<std::string>& parts);

// True when the index's tokenizer (unicode61, remove_diacritics 2) finds at
// least one token in `word`. A quoted term without tokens, such as "-"* or
// an emoji, is an empty phrase that FTS5 never matches, and inside an AND
// it makes the whole search find nothing.
bool hasSearchableText(std::string_view word);
// The words of `text` (as `words` splits them) that have searchable text,
// joined by single spaces.
std::string searchableText(std::string_view text);

}  // namespace kavio::MatchPattern
