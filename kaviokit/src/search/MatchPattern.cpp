/*
 * Turns typed text into FTS5 MATCH patterns. The text is trimmed and split into words, and words
 * that the index tokenizer would turn into no token are dropped. Each remaining word has FTS5
 * syntax characters escaped and is quoted as a prefix term. A single IndexTokenizer is created on
 * first use and shared by the whole process; when it cannot be built, a letter-or-digit scan
 * decides instead. The usual path is searchableText followed by simple, while allOf and anyOf join
 * patterns that are already built.
 */
#include "kavio/search/MatchPattern.h"

#include <sqlite3.h>

#include <mutex>

#include "search/UnicodeText.h"

namespace kavio::MatchPattern {
namespace {

// The index's own tokenizer, reached through the FTS5 API of a private
// in-memory connection, so "has tokens" means exactly what FTS5 will do.
class IndexTokenizer {
public:
    // Gets the fts5_api by stepping "SELECT fts5(?1)" with a pointer bound under the type
    // "fts5_api_ptr". Any failure along the way leaves tokenizer_ null, so countTokens then
    // returns -1 and callers use the fallback scan.
    IndexTokenizer() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
            return;
        fts5_api* api = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        // An API older than version 2 is treated the same as no API.
        if (!api || api->iVersion < 2) return;
        void* userData = nullptr;
        if (api->xFindTokenizer(api, "unicode61", &userData, &module_) != SQLITE_OK) return;
        const char* args[] = {"remove_diacritics", "2"};
        if (module_.xCreate(userData, args, 2, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
    }

    // The tokenizer is deleted through its module before the connection that supplied the module
    // is closed.
    ~IndexTokenizer() {
        if (tokenizer_) module_.xDelete(tokenizer_);
        sqlite3_close_v2(db_);
    }

    // -1 when the tokenizer is unavailable.
    int countTokens(std::string_view text) {
        if (!tokenizer_) return -1;
        // xTokenize calls on the one shared tokenizer instance are serialized by this lock.
        std::lock_guard lk(mutex_);
        int count = 0;
        // The lambda captures nothing, so it converts to the plain function pointer FTS5 expects;
        // it only counts tokens and ignores their text and offsets.
        auto onToken = [](void* ctx, int, const char*, int, int, int) {
            ++*static_cast<int*>(ctx);
            return SQLITE_OK;
        };
        int rc = module_.xTokenize(tokenizer_, &count, FTS5_TOKENIZE_QUERY, text.data(),
                                   static_cast<int>(text.size()), onToken);
        // Any tokenizer error becomes -1, which also sends hasSearchableText to the fallback.
        return rc == SQLITE_OK ? count : -1;
    }

private:
    sqlite3* db_ = nullptr;
    fts5_tokenizer module_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
    std::mutex mutex_;
};

IndexTokenizer& indexTokenizer() {
    // Created once on first use, and thread-safe as a function-local static. It is never deleted
    // here, so its destructor does not run at exit.
    static IndexTokenizer* t = new IndexTokenizer();
    return *t;
}

// Letters and digits of any script: what unicode61 keeps, for the case
// the tokenizer cannot be reached.
bool hasLetterOrDigit(std::string_view s) {
    // Any code point at or above 0x80 counts, so "é" and "→" are both true, while "--" or "!!"
    // give false; U+FFFD is not counted.
    for (size_t i = 0; i < s.size();) {
        char32_t c = unicode::nextCodePoint(s, i);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
        if (c >= 0x80 && c != 0xFFFD) return true;
    }
    return false;
}

}  // namespace

// begin is the byte offset of the first non-space code point and end is the offset just past the
// last one. For "  ab " this gives 2 and 4, so the result is "ab". Text that is empty or all space
// yields an empty view at its end.
std::string_view trimmed(std::string_view text) {
    size_t begin = text.size();
    for (size_t i = 0; i < text.size();) {
        size_t at = i;
        if (!unicode::isSpaceOrNewline(unicode::nextCodePoint(text, i))) {
            begin = at;
            break;
        }
    }
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        if (!unicode::isSpaceOrNewline(unicode::nextCodePoint(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

// Splits only on code points that isHorizontalSpace accepts, and runs of them produce no empty
// words. For "a  b" the result is "a" and "b".
std::vector<std::string> words(std::string_view text) {
    std::string_view t = trimmed(text);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < t.size();) {
        size_t at = i;
        char32_t c = unicode::nextCodePoint(t, i);
        if (unicode::isHorizontalSpace(c)) {
            if (at > start) out.emplace_back(t.substr(start, at - start));
            start = i;
        }
    }
    if (start < t.size()) out.emplace_back(t.substr(start));
    return out;
}

// Works byte by byte, which is fine for UTF-8 because these ASCII bytes never occur inside
// multi-byte sequences. A quote is doubled, the FTS5 escape inside a quoted string, and *, (, )
// and NUL are dropped. For example, a"b* becomes a""b.
std::string escaped(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 2);
    for (char c : word) {
        switch (c) {
            case '"': out += "\"\""; break;
            case '*':
            case '(':
            case ')':
            case '\0': break;
            default: out += c;
        }
    }
    return out;
}

// Unlike simple, this does not skip a word that escapes to nothing.
std::string quotedPrefixTerm(std::string_view word) { return "\"" + escaped(word) + "\"*"; }

// Words that escape to nothing, such as "*", are skipped. FTS5 treats terms separated by spaces as
// an implicit AND, so "foo (bar)" becomes "foo"* "bar"*.
std::string simple(std::string_view text) {
    std::string out;
    for (const auto& w : words(text)) {
        std::string e = escaped(w);
        if (e.empty()) continue;
        if (!out.empty()) out += ' ';
        out += "\"" + e + "\"*";
    }
    return out;
}

// An empty list gives an empty string.
std::string allOf(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += " AND ";
        out += p;
    }
    return out;
}

// An empty list gives "()".
std::string anyOf(const std::vector<std::string>& parts) {
    std::string out = "(";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " OR ";
        out += parts[i];
    }
    return out + ")";
}

bool hasSearchableText(std::string_view word) {
    int n = indexTokenizer().countTokens(word);
    if (n < 0) return hasLetterOrDigit(word);
    return n > 0;
}

// Keeps the original, unescaped words, joined by single spaces.
std::string searchableText(std::string_view text) {
    std::string out;
    for (const auto& w : words(text)) {
        if (!hasSearchableText(w)) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace kavio::MatchPattern
