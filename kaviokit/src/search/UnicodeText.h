#pragma once
// Unicode facts the search code needs: code points, the whitespace classes
// the query splitter uses, user-perceived characters (extended grapheme
// clusters), case mapping and canonical composition. Backed by ICU; text
// that is not valid UTF-8 is read byte by byte (each bad byte one
// character) and never rejected. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kavio::unicode {

// Decodes the code point at `i` and advances past it; a malformed byte
// reads as U+FFFD and advances by one.
char32_t nextCodePoint(std::string_view s, size_t& i);

// Space separators (Zs) and the tab: where typed words are split.
bool isHorizontalSpace(char32_t c);
// The above plus line and paragraph separators, U+000A-U+000D and U+0085:
// what is trimmed from both ends of a query.
bool isSpaceOrNewline(char32_t c);

// The extended grapheme clusters of `s`, as byte slices of it, in order.
std::vector<std::string_view> graphemeClusters(std::string_view s);

// Full Unicode lower-case mapping, locale-independent.
std::string lowercased(std::string_view s);
// Canonical composition (NFC), so that equal characters have equal bytes.
std::string composed(std::string_view s);

// True when `cluster` is one code point whose case folding is the ASCII
// letter or symbol `c` (itself case-folded): 'S', 's' and U+017F for 's'.
bool clusterFoldsTo(std::string_view cluster, char c);

}  // namespace kavio::unicode
