/*
 * Speaks minimal HTTP/1.1 to a model server on this machine over a non-blocking socket, and checks
 * before sending any request byte that the server runs as this user or root. send builds the
 * socket address from the endpoint and connects within the connect deadline. It then learns the
 * peer's user from SO_PEERCRED on a unix socket, or on TCP from the kernel's /proc/self/net/tcp
 * and tcp6 tables, looking for the accepted connection and every matching listener. It writes the
 * request with Connection: close, reads the head while skipping interim 1xx answers, and collects
 * the body framed by chunking, Content-Length or end of stream, with limits on head and body size.
 * One overall deadline bounds every wait, and each failure returns an HttpFailure whose kind
 * callers map to their own errors.
 */
#include "ai/ModelServerClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "kavio/common/FileDescriptor.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "ModelServerClient");

using Clock = std::chrono::steady_clock;

// %g prints 30.0 as "30" and 2.5 as "2.5".
std::string seconds(std::chrono::duration<double> d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d.count());
    return buf;
}

// Milliseconds until `deadline` for poll(): 0 once it has passed.
int millisecondsLeft(Clock::time_point deadline) {
    // The +1 rounds up so poll does not wake just before the deadline and spin. The clamp keeps
    // the value inside int and wakes at most every 60 s to re-check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, millisecondsLeft(deadline));
        if (n > 0) return true;
        // A poll error other than EINTR also returns true so the following call reports it; EINTR
        // and poll timeouts loop back to the deadline check.
        if (n < 0 && errno != EINTR) return true;  // the next read or write reports the error
    }
}

// --- Who runs the server ------------------------------------------------------

bool trustedUid(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Uses a 16 KiB buffer for the reentrant lookup and falls back to the bare uid when there is no
// entry or the lookup fails.
std::string userText(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string notYoursText(const std::string& what, uid_t owner) {
    return what + " belongs to " + userText(owner) + ", not to you (" + userText(::geteuid()) +
           "); nothing was sent to it";
}

// A TCP address as the kernel's tables show it: IPv4 as IPv4-mapped IPv6.
struct Address {
    // IPv4 is stored as ::ffff:a.b.c.d, so tcp and tcp6 entries compare with one memcmp.
    in6_addr ip{};
    int port = 0;
    bool operator==(const Address& o) const { return port == o.port && std::memcmp(&ip, &o.ip, sizeof ip) == 0; }
};

in6_addr mapped(in_addr a) {
    in6_addr m{};
    m.s6_addr[10] = m.s6_addr[11] = 0xFF;
    std::memcpy(&m.s6_addr[12], &a, 4);
    return m;
}

// Only inet families map to an Address; anything else gives nullopt.
std::optional<Address> addressOf(const sockaddr_storage& s) {
    Address a;
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        a.ip = mapped(in.sin_addr);
        a.port = ntohs(in.sin_port);
    } else if (s.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
        a.ip = in6.sin6_addr;
        a.port = ntohs(in6.sin6_port);
    } else {
        return std::nullopt;
    }
    return a;
}

struct TableEntry {
    Address local, remote;
    int state = 0;
    uid_t uid = 0;
};
constexpr int kListen = 0x0A;

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): each group of 8
// digits is a 32-bit word in this machine's byte order.
std::optional<Address> tableAddress(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    uint32_t words[4];
    for (size_t i = 0; i < hex.size() / 8; ++i) words[i] = static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    Address a;
    if (hex.size() == 8) {
        in_addr v4;
        std::memcpy(&v4, &words[0], 4);
        a.ip = mapped(v4);
    } else {
        std::memcpy(&a.ip, words, 16);
    }
    a.port = static_cast<int>(std::stoul(text.substr(colon + 1), nullptr, 16));
    return a;
}

// Reads both tables of this process's network namespace. An unreadable file simply adds no
// entries.
std::vector<TableEntry> socketTables() {
    std::vector<TableEntry> out;
    for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid;
            // Fields in order: slot, local address, remote address, state (hex), queues, timer,
            // retransmits, uid (decimal). Shorter lines are skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
            try {
                auto l = tableAddress(local), r = tableAddress(remote);
                if (!l || !r) continue;
                out.push_back({*l, *r, static_cast<int>(std::stoul(state, nullptr, 16)),
                               static_cast<uid_t>(std::stoul(uid))});
            } catch (const std::exception&) {
            }
        }
    }
    return out;
}

bool sameIp(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool unspecified(const in6_addr& a) {
    static const in6_addr kAny{};
    static const in6_addr kMappedAny = mapped(in_addr{0});
    return std::memcmp(&a, &kAny, sizeof a) == 0 || std::memcmp(&a, &kMappedAny, sizeof a) == 0;
}

// Empty when the server that accepted the connection from `ours` to
// `server`, and every listener that could have, run as this user or root;
// otherwise why not.
std::string tcpOwnerProblem(int fd, const std::string& where, Clock::time_point deadline) {
    // Our end and the server's end, in the form the tables list them.
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return "cannot tell who runs the server at " + where + ": " + std::strerror(errno);
    const auto ours = addressOf(local), server = addressOf(peer);
    if (!ours || !server) return "cannot tell who runs the server at " + where;

    // The server's end appears once the kernel has taken in our handshake,
    // which on loopback is a moment after connect() returns.
    const auto giveUp = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    // Re-reads the tables every 2 ms until this connection's server entry appears or giveUp
    // passes, at most 1 s and never past the request deadline.
    while (true) {
        const auto table = socketTables();
        std::optional<uid_t> accepted;
        std::vector<uid_t> listeners;
        for (const auto& e : table) {
            // The server side of this very connection has the server's address as local and ours
            // as remote.
            if (e.local == *server && e.remote == *ours) accepted = e.uid;
            // A listener counts when it is on the server's port and bound to the server's IP or a
            // wildcard. An IPv4-mapped server address can come from either kind of listener; an
            // IPv6 one only from an IPv6 listener.
            if (e.state == kListen && e.local.port == server->port &&
                (sameIp(e.local.ip, server->ip) || unspecified(e.local.ip)) &&
                // an IPv4 listener never takes an IPv6 connection
                (IN6_IS_ADDR_V4MAPPED(&server->ip) || !IN6_IS_ADDR_V4MAPPED(&e.local.ip)))
                listeners.push_back(e.uid);
        }
        // Any untrusted candidate listener refuses the server, even when the accepted entry is
        // trusted.
        for (uid_t uid : listeners)
            if (!trustedUid(uid)) return notYoursText("the server listening at " + where, uid);
        // Until the accepted entry shows up, the loop keeps polling even if every listener is
        // trusted.
        if (accepted) {
            if (!trustedUid(*accepted)) return notYoursText("the server answering at " + where, *accepted);
            return {};
        }
        if (Clock::now() >= giveUp)
            return "cannot tell who runs the server at " + where +
                   " (its socket is not in the kernel's socket tables); nothing was sent to it";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// --- HTTP ---------------------------------------------------------------------

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Strips spaces and tabs at both ends and a CR at the end.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

struct Head {
    int status = 0;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
    std::string location;
};

// The status line must look like "HTTP/1.1 200 OK", with a space at offset 8 and three digits at 9
// to 11. Lines without a colon are skipped, and a repeated header overwrites the earlier one.
std::optional<Head> parseHead(std::string_view text) {
    Head h;
    size_t eol = text.find("\r\n");
    std::string_view statusLine = text.substr(0, eol);
    if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ') return std::nullopt;
    for (size_t i = 9; i < 12; ++i)
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) return std::nullopt;
    h.status = std::stoi(std::string(statusLine.substr(9, 3)));
    while (eol != std::string_view::npos && eol + 2 < text.size()) {
        const size_t start = eol + 2;
        eol = text.find("\r\n", start);
        std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // At most 18 digits, so stoull cannot overflow; any other character makes the whole
            // head invalid.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            h.contentLength = std::stoull(value);
        } else if (name == "transfer-encoding") {
            // Any mention of chunked counts, for example "gzip, chunked".
            h.chunked = lower(value).find("chunked") != std::string::npos;
        } else if (name == "location") {
            h.location = value;
        }
    }
    return h;
}

// Decodes a chunked body as its bytes arrive: each call is given all the
// body's bytes so far and appends to `body` what it has not decoded before.
class ChunkedBody {
public:
    enum class State { more, done, malformed };

    // pos_ counts the bytes already consumed across calls. A size line over 4096 bytes without
    // CRLF is malformed, extensions after ';' are dropped, and a size may have at most 15 hex
    // digits. Size 0 switches to skipping trailer lines until an empty one. For example,
    // "5\r\nhello\r\n0\r\n\r\n" appends "hello" and returns done.
    State feed(std::string_view raw, std::string& body) {
        while (true) {
            if (stage_ == Stage::size || stage_ == Stage::trailer) {
                const size_t eol = raw.find("\r\n", pos_);
                if (eol == std::string_view::npos) return raw.size() - pos_ > 4096 ? State::malformed : State::more;
                std::string line(raw.substr(pos_, eol - pos_));
                pos_ = eol + 2;
                if (stage_ == Stage::trailer) {
                    if (line.empty()) return State::done;
                    continue;
                }
                line = trimmed(line.substr(0, line.find(';')));
                if (line.empty() || line.size() > 15 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return State::malformed;
                left_ = std::stoull(line, nullptr, 16);
                stage_ = left_ == 0 ? Stage::trailer : Stage::data;
            } else {
                // Waits for the whole chunk and its CRLF before appending, so body only ever
                // receives complete chunks.
                if (raw.size() - pos_ < left_ + 2) return State::more;
                body.append(raw.substr(pos_, left_));
                if (raw.substr(pos_ + left_, 2) != "\r\n") return State::malformed;
                pos_ += left_ + 2;
                stage_ = Stage::size;
            }
        }
    }

private:
    enum class Stage { size, data, trailer };
    Stage stage_ = Stage::size;
    size_t pos_ = 0;
    uint64_t left_ = 0;
};

}  // namespace

ModelServerClient::ModelServerClient(LoopbackEndpoint endpoint, std::chrono::milliseconds connectTimeout,
                                     std::chrono::duration<double> timeout)
    : endpoint_(std::move(endpoint)), connectTimeout_(connectTimeout), timeout_(timeout) {}

// A null body means no Content-Type or Content-Length is sent.
HttpOutcome ModelServerClient::get(const std::string& path) const { return send("GET", path, nullptr); }

HttpOutcome ModelServerClient::postJson(const std::string& path, const std::string& body) const {
    return send("POST", path, &body);
}

HttpOutcome ModelServerClient::send(const char* method, const std::string& path, const std::string* body) const {
    const auto started = Clock::now();
    // This one deadline covers connecting, checking the owner, sending and receiving.
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(timeout_);
    // Connecting ends at whichever comes first, the connect timeout or the overall deadline.
    const auto connectDeadline =
        std::min(deadline, started + std::chrono::duration_cast<Clock::duration>(connectTimeout_));
    const std::string where = endpoint_.url();
    // Every failure is logged at debug level with the method and target before it is returned.
    auto failure = [&](HttpFailure::Kind kind, std::string message) -> HttpOutcome {
        kLog.debug("%s %s%s: %s", method, where.c_str(), path.c_str(), message.c_str());
        return HttpFailure{kind, std::move(message)};
    };
    auto timedOut = [&] {
        return failure(HttpFailure::Kind::timedOut, "no answer from " + where + " within " + seconds(timeout_) + " s");
    };
    auto systemError = [&](const char* what, int error) {
        return failure(HttpFailure::Kind::other,
                       "request to " + where + " failed: " + what + ": " + std::strerror(error));
    };

    // --- Connect ---
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    int family;
    if (endpoint_.isUnixSocket()) {
        struct stat st {};
        // lstat looks at the path itself, so a symlink is not a socket and is refused; the owner
        // checked is the socket file's.
        if (::lstat(endpoint_.socketPath.c_str(), &st) != 0) {
            if (errno == ENOENT) return failure(HttpFailure::Kind::refused, "nothing answers at " + where + " (no such socket)");
            return systemError("the socket", errno);
        }
        if (!S_ISSOCK(st.st_mode))
            return failure(HttpFailure::Kind::refused, "nothing answers at " + where + " (not a socket)");
        if (!trustedUid(st.st_uid)) return failure(HttpFailure::Kind::untrusted, notYoursText("the socket " + where, st.st_uid));
        auto& un = reinterpret_cast<sockaddr_un&>(address);
        un.sun_family = AF_UNIX;
        // Copies the terminating NUL too; parse has already ensured the path fits sun_path.
        std::memcpy(un.sun_path, endpoint_.socketPath.c_str(), endpoint_.socketPath.size() + 1);
        addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint_.socketPath.size() + 1);
        family = AF_UNIX;
    } else if (endpoint_.ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(endpoint_.port));
        if (::inet_pton(AF_INET6, endpoint_.host.c_str(), &in6.sin6_addr) != 1)
            return failure(HttpFailure::Kind::other, "request to " + where + " failed: bad address");
        addressLength = sizeof in6;
        family = AF_INET6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(endpoint_.port));
        if (::inet_pton(AF_INET, endpoint_.host.c_str(), &in.sin_addr) != 1)
            return failure(HttpFailure::Kind::other, "request to " + where + " failed: bad address");
        addressLength = sizeof in;
        family = AF_INET;
    }
    // Non-blocking, so connect, send and recv all wait through waitFor with a deadline.
    FileDescriptor sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return systemError("socket", errno);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        // EINPROGRESS, EAGAIN and EINTR mean the connect is still under way. Refused or missing
        // targets count as nothing answering.
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
            if (errno == ECONNREFUSED || errno == ENOENT) return failure(HttpFailure::Kind::refused, "nothing answers at " + where);
            return systemError("connect", errno);
        }
        if (!waitFor(sock.get(), POLLOUT, connectDeadline)) {
            // A slow connect is a timeout only when the connect deadline is the overall one;
            // otherwise it counts as nothing answering.
            if (connectDeadline == deadline) return timedOut();
            return failure(HttpFailure::Kind::refused, "nothing answers at " + where);
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        // SO_ERROR gives the outcome of the connect that was pending.
        if (error == ECONNREFUSED) return failure(HttpFailure::Kind::refused, "nothing answers at " + where);
        if (error != 0) return systemError("connect", error);
    }

    // --- Who answers ---
    if (endpoint_.isUnixSocket()) {
        // For a unix socket the kernel reports the user of the peer process directly.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
            return failure(HttpFailure::Kind::untrusted,
                           "cannot tell who runs the server at " + where + "; nothing was sent to it");
        if (!trustedUid(peer.uid))
            return failure(HttpFailure::Kind::untrusted, notYoursText("the server at " + where, peer.uid));
    } else if (std::string problem = tcpOwnerProblem(sock.get(), where, deadline); !problem.empty()) {
        // Also covers the case where the owner cannot be determined; the request is never sent
        // then.
        return failure(HttpFailure::Kind::untrusted, problem);
    }

    // --- Send ---
    std::string request = std::string(method) + " " + endpoint_.basePath + path + " HTTP/1.1\r\nHost: " +
                          endpoint_.hostHeader() + "\r\nAccept: application/json\r\nConnection: close\r\n";
    // Connection: close lets end of stream delimit a body that has neither a length nor chunking.
    if (body)
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
    else request += "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends
    // continue from the offset reached, and a zero return or a hard error ends the request.
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(sock.get(), POLLOUT, deadline)) return timedOut();
            continue;
        }
        return failure(HttpFailure::Kind::other, "the connection to " + where + " closed before a complete answer");
    }

    // --- Receive: the head, then the body as the head frames it ---
    std::string raw;
    std::optional<Head> head;
    size_t bodyStart = 0;
    std::string answer;
    ChunkedBody chunks;
    bool eof = false;
    char buffer[65536];
    while (true) {
        if (!head) {
            const size_t end = raw.find("\r\n\r\n");
            // Bounds the head while its blank line has not yet arrived.
            if (end == std::string::npos && raw.size() > kMaxHeadBytes)
                return failure(HttpFailure::Kind::other, "the server at " + where + " sends an answer head over " +
                                                             std::to_string(kMaxHeadBytes >> 10) + " KB");
            if (end != std::string::npos) {
                // end + 2 keeps the last header line's CRLF, which parseHead's loop needs to read
                // that line.
                head = parseHead(std::string_view(raw).substr(0, end + 2));
                if (!head) return failure(HttpFailure::Kind::other, "the server at " + where + " does not answer in HTTP/1.1");
                // The interim head and its blank line are removed, and the next head is parsed
                // from what remains.
                if (head->status >= 100 && head->status < 200) {  // an interim answer: the real one follows
                    raw.erase(0, end + 4);
                    head.reset();
                    continue;
                }
                bodyStart = end + 4;
                // Refuses early, from the declared length, before any of the body is read.
                if (head->contentLength && *head->contentLength > kMaxAnswerBytes)
                    return failure(HttpFailure::Kind::tooLarge, "the answer of " + where + " is larger than " +
                                                                    std::to_string(kMaxAnswerBytes >> 20) + " MB");
            }
        }
        if (head) {
            bool complete = false;
            // 204, 304 and answers to HEAD carry no body.
            if (head->status == 204 || head->status == 304 || std::string_view(method) == "HEAD") {
                complete = true;
            } else if (head->chunked) {
                // Passes every body byte received so far; chunks remembers how far it has decoded.
                auto state = chunks.feed(std::string_view(raw).substr(bodyStart), answer);
                if (state == ChunkedBody::State::malformed)
                    return failure(HttpFailure::Kind::other, "the server at " + where + " sends a malformed chunked answer");
                complete = state == ChunkedBody::State::done;
            } else if (head->contentLength) {
                complete = raw.size() - bodyStart >= *head->contentLength;
            } else {
                // With neither chunking nor a length, the body ends only when the server closes
                // the connection.
                complete = eof;
            }
            // Chunk framing may add to the bytes on the wire, never to the answer.
            if (answer.size() > kMaxAnswerBytes || raw.size() - bodyStart > (head->chunked ? 2 : 1) * kMaxAnswerBytes)
                return failure(HttpFailure::Kind::tooLarge, "the answer of " + where + " is larger than " +
                                                                std::to_string(kMaxAnswerBytes >> 20) + " MB");
            if (complete) {
                if (!head->chunked) {
                    // Bytes past the declared Content-Length are dropped.
                    answer = raw.substr(bodyStart);
                    if (head->contentLength) answer.resize(*head->contentLength);
                }
                return HttpAnswer{head->status, std::move(answer), head->location};
            }
        }
        // Checked after the completeness test, so a body delimited by the close is still returned.
        if (eof) return failure(HttpFailure::Kind::other, "the connection to " + where + " closed before a complete answer");
        if (!waitFor(sock.get(), POLLIN, deadline)) return timedOut();
        // Reads only after poll reports data; EAGAIN and EINTR go round the loop again.
        ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
        if (n > 0) raw.append(buffer, static_cast<size_t>(n));
        else if (n == 0) eof = true;
        else if (errno != EAGAIN && errno != EINTR)
            return failure(HttpFailure::Kind::other, "the connection to " + where + " closed before a complete answer");
    }
}

}  // namespace kavio
