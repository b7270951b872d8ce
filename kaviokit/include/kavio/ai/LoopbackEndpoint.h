#pragma once
// The address of the model server, accepted only when it is on this
// machine: nothing the user saw may leave it.
//
// Accepted: "http://" then localhost, an IPv4 address in 127.0.0.0/8 in any
// form the C library would read (127.0.0.1, 127.1, 0x7f.1, 2130706433), or
// an IPv6 loopback address in brackets in any spelling ([::1],
// [0:0:0:0:0:0:0:1], [::ffff:127.0.0.1]); an optional port (default 80);
// an optional path prefix (a trailing /v1 is dropped, as requests add it).
// Refused: every other address in any spelling (0.0.0.0, 10.1, 167772161,
// [::ffff:10.0.0.1], [::]), host names (they are never resolved, so a name
// cannot be pointed elsewhere later), user names, queries, fragments and
// https. Requests go to the numeric address checked here, never to a name.
// Also accepted: "unix:" then the absolute path of a Unix socket
// ("unix:/run/user/1000/llama.sock"), which only its owner's permissions
// guard. Whoever answers at either kind of address is checked before
// anything is sent (see ModelServerClient).
//
// A plain value; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kavio {

struct LoopbackEndpoint {
    std::string host;  // numeric: "127.0.0.1", "127.0.0.2", "::1"
    bool ipv6 = false;
    int port = 80;
    std::string basePath;  // "" or "/prefix", without a trailing "/" or "/v1"
    std::string socketPath;  // a Unix socket's path; empty for TCP

    bool isUnixSocket() const { return !socketPath.empty(); }

    // The endpoint or, when refused, nothing and the reason in `why`.
    static std::optional<LoopbackEndpoint> parse(std::string_view url, std::string* why = nullptr);

    // "http://127.0.0.1:8080" (with the prefix, if any), or "unix:/path".
    std::string url() const;
    // The Host header: "127.0.0.1:8080" or "[::1]:8080" ("localhost" on a Unix socket).
    std::string hostHeader() const;

    bool operator==(const LoopbackEndpoint&) const = default;
};

}  // namespace kavio
