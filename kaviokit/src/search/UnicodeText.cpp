/*
 * Implements the UTF-8 helpers declared in the header. A hand-written decoder turns bytes into
 * code points and turns each malformed byte into U+FFFD. The other functions either take a
 * byte-wise ASCII path or hand the text to ICU. graphemeClusters converts to UTF-16 and records
 * where each unit starts in the bytes, so ICU's break offsets come back as slices of the caller's
 * string. Each thread creates its own character break iterator the first time it needs one. Case
 * mapping uses ICU's root locale, and composition uses its NFC normalizer.
 */
#include "search/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace kavio::unicode {
namespace {

// True for the empty string as well. It gates the fast paths, because pure ASCII is unchanged by
// NFC and lower-cases one byte at a time.
bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// One break iterator per thread: ICU iterators are not shareable, and
// making one loads rule data.
icu::BreakIterator* characterBreaks() {
    // The lambda runs once per thread. If ICU fails, the pointer stays null for the rest of that
    // thread's life and is never retried, and graphemeClusters then falls back to one cluster per
    // code point.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) bi.reset();
        return bi;
    }();
    return it.get();
}

}  // namespace

// Precondition: i < s.size(), because s[i] is read without a check.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // F0–F4 lead 4 bytes, E0–EF 3 bytes, C2–DF 2 bytes. Continuation bytes 80–BF, C0 and C1 give
    // 0. F5–FF fall into the 3-byte branch here and are rejected on the next line.
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
    if (len == 0 || b0 >= 0xF5 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. Example:
    // "é" is C3 A9, so cp starts at 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is consumed, so the byte that broke the sequence is decoded on its
        // own by the next call.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: E0 80 80 decodes to 0, which is below kMin[3] = 0x800, so it is rejected as
    // overlong.
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

bool isHorizontalSpace(char32_t c) {
    if (c == '\t' || c == ' ') return true;
    if (c < 0x80) return false;
    // Beyond ASCII only category Zs counts, so U+00A0 and U+3000 split words; no ASCII byte other
    // than tab and space ever does.
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isSpaceOrNewline(char32_t c) {
    if (isHorizontalSpace(c)) return true;
    // U+0085 has category Cc, so the U+2028/U+2029 separator test below would not catch it; it is
    // listed here by value.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return false;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::vector<std::string_view> graphemeClusters(std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty()) return out;
    // The fast path needs no '\r', because CR LF is the only ASCII pair that forms one cluster;
    // every other ASCII byte is a cluster of its own.
    if (isAscii(s) && s.find('\r') == std::string_view::npos) {
        out.reserve(s.size());
        for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
        return out;
    }
    // UTF-16 for ICU, remembering where each unit starts in the bytes so
    // that malformed input keeps its own bytes.
    icu::UnicodeString u;
    std::vector<size_t> byteAt;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t cp = nextCodePoint(s, i);
        int before = u.length();
        u.append(static_cast<UChar32>(cp));
        // Every UTF-16 unit records the first byte of its code point. Example: "a😀" gives byteAt
        // {0, 1, 1}, then the sentinel 5.
        for (int k = before; k < u.length(); ++k) byteAt.push_back(start);
    }
    // The sentinel lets the final break offset, u.length(), map to s.size().
    byteAt.push_back(s.size());

    icu::BreakIterator* bi = characterBreaks();
    if (!bi) {  // no rule data: one cluster per code point
        for (size_t i = 0; i < s.size();) {
            size_t start = i;
            nextCodePoint(s, i);
            out.push_back(s.substr(start, i - start));
        }
        return out;
    }
    bi->setText(u);
    int32_t prev = bi->first();
    for (int32_t next = bi->next(); next != icu::BreakIterator::DONE; next = bi->next()) {
        // Break offsets are UTF-16 indices. Through byteAt, consecutive slices cover s exactly,
        // and any malformed bytes stay inside their own slice.
        size_t a = byteAt[prev], b = byteAt[next];
        out.push_back(s.substr(a, b - a));
        prev = next;
    }
    return out;
}

std::string lowercased(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale applies no language-specific rules, and a full mapping can change the byte
    // length of the text.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string composed(std::string_view s) {
    if (isAscii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On any ICU failure the input is returned unchanged rather than reported.
    if (U_FAILURE(status)) return std::string(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString n = nfc->normalize(u, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    n.toUTF8String(out);
    return out;
}

bool clusterFoldsTo(std::string_view cluster, char c) {
    char32_t want = static_cast<unsigned char>(c);
    // Only A–Z are folded here; digits and symbols are compared as they are.
    if (want >= 'A' && want <= 'Z') want = want - 'A' + 'a';
    if (cluster.size() == 1) {
        char32_t have = static_cast<unsigned char>(cluster[0]);
        if (have >= 'A' && have <= 'Z') have = have - 'A' + 'a';
        return have == want;
    }
    size_t i = 0;
    char32_t cp = nextCodePoint(cluster, i);
    // A cluster of several code points, such as a base letter with a combining mark, never
    // matches.
    if (i != cluster.size()) return false;  // a base with marks is another character
    // Default folding maps U+017F (long s) to 's' and U+212A (Kelvin sign) to 'k'.
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)) == want;
}

}  // namespace kavio::unicode
