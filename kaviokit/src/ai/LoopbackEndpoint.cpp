#include "kavio/ai/LoopbackEndpoint.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavio {
namespace {

// Only s is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Like startsWithNoCase, b must be lower case.
bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithNoCase(a, b); }

// One part of an IPv4 address as inet_aton reads it: 0x.. hexadecimal,
// 0.. octal, else decimal.
std::optional<uint64_t> numberPart(std::string_view p) {
    if (p.empty()) return std::nullopt;
    int base = 10;
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return std::nullopt;
    } else if (p.size() > 1 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : p) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) digit = std::tolower(c) - 'a' + 10;
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        v = v * base + digit;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

// The address an IPv4 text names in the C library's reading: 1 to 4 parts,
// the last filling the remaining bytes.
std::optional<uint32_t> ipv4Address(std::string_view text) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        auto part = numberPart(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
        if (parts.size() == 4) return std::nullopt;
    }
    uint32_t address = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
    }
    const int lastBits = 32 - 8 * static_cast<int>(parts.size() - 1);
    // With one part lastBits is 32, and numberPart has already capped the value at 32 bits, so the
    // shift is skipped.
    if (lastBits < 32 && parts.back() >= (uint64_t{1} << lastBits)) return std::nullopt;
    return address | static_cast<uint32_t>(parts.back());
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

bool looksNumeric(std::string_view host) {
    for (char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'x' && c != 'X') return false;
    return !host.empty() && std::isdigit(static_cast<unsigned char>(host[0]));
}

bool pathCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-._~", c) != nullptr;
}

}  // namespace

std::optional<LoopbackEndpoint> LoopbackEndpoint::parse(std::string_view url, std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::optional<LoopbackEndpoint> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::string shown(url);
    // Everything after "unix:" is the socket path as given.
    if (startsWithNoCase(url, "unix:")) {
        std::string_view path = url.substr(5);
        if (path.empty() || path[0] != '/')
            return refuse("\"" + shown + "\": give the absolute path of the server's socket, as unix:/run/user/" +
                          "1000/llama.sock");
        for (char c : path)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F)
                return refuse("\"" + shown + "\": the socket's path holds control characters");
        // sun_path also needs a terminating NUL, so the path must be shorter than the field.
        if (path.size() >= sizeof(sockaddr_un{}.sun_path))
            return refuse("\"" + shown + "\": the socket's path is longer than " +
                          std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
        LoopbackEndpoint e;
        // Port 0 and socketPath mark the endpoint as a unix socket; hostHeader then sends
        // localhost.
        e.host = "localhost";
        e.port = 0;
        e.socketPath = std::string(path);
        return e;
    }
    if (startsWithNoCase(url, "https://"))
        return refuse("\"" + shown + "\": use http:// for a server on this machine (https is not used on loopback)");
    if (!startsWithNoCase(url, "http://"))
        return refuse("\"" + shown + "\" is not an http:// address of a server on this machine");
    std::string_view rest = url.substr(7);
    // Covers the path too, so every byte after the scheme is printable ASCII other than space.
    for (char c : rest)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return refuse("\"" + shown + "\" holds spaces or characters that are not plain ASCII");
    if (rest.find_first_of("?#") != std::string_view::npos)
        return refuse("\"" + shown + "\" has a query or fragment; give the server's address only");
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading slash, or is empty when the address has none.
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        return refuse("\"" + shown + "\" names a user; give the server's address only");

    LoopbackEndpoint e;
    std::string_view host, port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return refuse("\"" + shown + "\": unclosed [ in the address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return refuse("\"" + shown + "\": unexpected text after the address");
            port = after.substr(1);
            if (port.empty()) return refuse("\"" + shown + "\": the port is empty");
        }
        in6_addr a6{};
        const std::string h(host);
        // A zone index such as %eth0 is refused, as is anything inet_pton cannot read.
        if (h.find('%') != std::string::npos || inet_pton(AF_INET6, h.c_str(), &a6) != 1)
            return refuse("\"" + shown + "\": [" + h + "] is not an IPv6 address");
        static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (IN6_IS_ADDR_LOOPBACK(&a6)) {
            e.host = "::1";
            e.ipv6 = true;
        } else if (std::memcmp(a6.s6_addr, kMappedPrefix, 12) == 0 && a6.s6_addr[12] == 127) {
            // An IPv4-mapped loopback address reaches 127.x.y.z.
            e.host = std::to_string(a6.s6_addr[12]) + "." + std::to_string(a6.s6_addr[13]) + "." +
                     std::to_string(a6.s6_addr[14]) + "." + std::to_string(a6.s6_addr[15]);
        } else {
            return refuse("\"" + shown + "\": [" + h + "] is not a loopback address (only ::1 is)");
        }
    } else {
        size_t colon = authority.find(':');
        // Two colons outside brackets can only be an unbracketed IPv6 address.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            return refuse("\"" + shown + "\": an IPv6 address must be written in brackets, as [::1]");
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return refuse("\"" + shown + "\": the port is empty");
        }
        if (host.empty()) return refuse("\"" + shown + "\" names no host");
        std::string_view name = host;
        // Accepts "localhost." with its trailing dot.
        if (name.back() == '.') name.remove_suffix(1);
        if (equalsNoCase(name, "localhost")) {
            e.host = "127.0.0.1";
        } else if (auto a4 = ipv4Address(host)) {
            if ((*a4 >> 24) != 127)
                return refuse("\"" + shown + "\": " + std::string(host) + " is " + dotted(*a4) +
                              ", not a loopback address (127.0.0.0/8)");
            e.host = dotted(*a4);
        } else if (looksNumeric(host)) {
            return refuse("\"" + shown + "\": " + std::string(host) + " is not a valid IPv4 address");
        } else {
            return refuse("\"" + shown + "\": " + std::string(host) +
                          " is a host name; only localhost and loopback addresses (127.0.0.0/8, [::1]) are used, "
                          "and names are never resolved");
        }
    }
    if (!port.empty()) {
        // At most five digits, so stoi cannot overflow before the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return refuse("\"" + shown + "\": the port is not a number");
        int p = std::stoi(std::string(port));
        if (p < 1 || p > 65535) return refuse("\"" + shown + "\": the port must be 1-65535");
        e.port = p;
    }
    for (char c : path)
        if (!pathCharacter(c)) return refuse("\"" + shown + "\": the path may hold only letters, digits and / - . _ ~");
    // Drops trailing slashes and one final /v1, because request paths such as /v1/chat/completions
    // are appended to it: "/api/v1/" gives "/api", and "/" gives "".
    std::string base(path);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
    while (!base.empty() && base.back() == '/') base.pop_back();
    e.basePath = base;
    return e;
}

std::string LoopbackEndpoint::hostHeader() const {
    if (isUnixSocket()) return "localhost";
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string LoopbackEndpoint::url() const {
    if (isUnixSocket()) return "unix:" + socketPath;
    return "http://" + hostHeader() + basePath;
}

}  // namespace kavio
