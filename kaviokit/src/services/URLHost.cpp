#include "services/URLHost.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace kavio::detail {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(unsigned char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Characters no host may contain.
bool isForbiddenHostCodePoint(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Characters no domain may contain once IDNA has mapped it.
bool isForbiddenDomainCodePoint(unsigned char c) {
    return isForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// UTS 46 processing as browsers do it: non-transitional, bidi and joiner
// rules checked, no STD3 rules, hyphens and DNS lengths not checked.
std::optional<std::string> domainToASCII(const std::string& domain) {
    static const UIDNA* idna = [] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &error);
        return U_SUCCESS(error) ? p : nullptr;
    }();
    if (!idna || domain.size() > 65536) return std::nullopt;
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode error = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(error)) return std::nullopt;
        constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~kNotChecked) return std::nullopt;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// One part of a numeric IPv4 host: decimal, octal after "0", hex after "0x".
std::optional<uint64_t> parseIPv4Number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    uint64_t value = 0;
    for (unsigned char c : s) {
        int digit = radix == 16 ? (isHex(c) ? hexValue(c) : -1) : (isDigit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // too large either way
    }
    return value;
}

bool endsInANumber(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool digits = !last.empty();
    for (unsigned char c : last) digits = digits && isDigit(c);
    return digits || parseIPv4Number(last).has_value();
}

std::optional<std::string> parseIPv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parseIPv4Number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<uint16_t, 8>> parseIPv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    int piece = 0, compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && isHex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + hexValue(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6) return std::nullopt;
            p -= static_cast<size_t>(length);
            int numbersSeen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !isDigit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && isDigit(static_cast<unsigned char>(at(p)))) {
                    int n = at(p) - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++piece;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zeros as "::".
std::string serializeIPv6(const std::array<uint16_t, 8>& address) {
    int compress = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > bestLength) {
            bestLength = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (compress != -1 && i >= compress && i < compress + bestLength) {
            if (i == compress) out += i == 0 ? "::" : ":";
            continue;
        }
        std::string piece;
        for (uint16_t v = address[i]; v; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
        out += piece.empty() ? "0" : piece;
        if (i != 7) out += ":";
    }
    return out;
}

std::string withoutTrailingDots(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// The host of a special URL (or a host given on its own).
std::optional<std::string> parseSpecialHost(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto address = parseIPv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serializeIPv6(*address);
    }
    auto ascii = domainToASCII(percentDecode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (isForbiddenDomainCodePoint(c)) return std::nullopt;
    if (endsInANumber(*ascii)) return parseIPv4(*ascii);
    std::string host = withoutTrailingDots(std::move(*ascii));
    if (host.empty()) return std::nullopt;
    return host;
}

// The host of another scheme's authority: kept as written, in lower case.
std::optional<std::string> parseOpaqueHost(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') return parseSpecialHost(input);
    for (unsigned char c : input)
        if (isForbiddenHostCodePoint(c) || c < 0x20 || c == 0x7F) return std::nullopt;
    std::string host = withoutTrailingDots(lowerAscii(input));
    if (host.empty()) return std::nullopt;
    return host;
}

bool isSpecialScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool isSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> parseHost(std::string_view host) { return parseSpecialHost(host); }

std::optional<std::string> urlHost(std::string_view input) {
    // Leading and trailing controls and spaces go; tabs and newlines inside are dropped.
    size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string url;
    url.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') url += input[i];

    // scheme ":"
    if (url.empty() || !isAlpha(url[0])) return std::nullopt;
    size_t i = 1;
    while (i < url.size() && (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i >= url.size() || url[i] != ':') return std::nullopt;
    const std::string scheme = lowerAscii(std::string_view(url).substr(0, i));
    std::string_view rest = std::string_view(url).substr(i + 1);
    const bool special = isSpecialScheme(scheme);

    if (scheme == "file") {
        // Exactly "//" (or backslashes) before the host; no user info or port.
        if (rest.size() < 2 || !isSlash(rest[0]) || !isSlash(rest[1])) return std::nullopt;
        rest.remove_prefix(2);
        std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
        // "file://C:/..." names a drive, not a host.
        if (host.size() == 2 && isAlpha(host[0]) && (host[1] == ':' || host[1] == '|')) return std::nullopt;
        auto parsed = parseSpecialHost(host);
        if (!parsed || *parsed == "localhost") return std::nullopt;
        return parsed;
    }
    if (special) {
        // Browsers take any number of slashes or backslashes here, even none.
        size_t p = 0;
        while (p < rest.size() && isSlash(rest[p])) ++p;
        rest.remove_prefix(p);
    } else {
        if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, so no host
        rest.remove_prefix(2);
    }

    // The authority ends at the path, query or fragment; for special
    // schemes a backslash starts the path as a slash does.
    std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
    // User info runs up to the last "@".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    // host [":" port], with ":" inside "[...]" belonging to the host.
    size_t colon = std::string_view::npos;
    bool inBrackets = false;
    for (size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') inBrackets = true;
        else if (authority[k] == ']') inBrackets = false;
        else if (authority[k] == ':' && !inBrackets) {
            colon = k;
            break;
        }
    }
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        uint32_t value = 0;
        for (unsigned char c : port) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
            if (value > 65535) return std::nullopt;
        }
    }
    return special ? parseSpecialHost(host) : parseOpaqueHost(host);
}

}  // namespace kavio::detail
