#pragma once
// Plain HTTP/1.1 to the model server at a checked loopback endpoint or Unix
// socket: one connection per request (no keep-alive, no redirects followed,
// no proxy) and one deadline for the whole exchange (connect, send, the
// answer's head and body), however slowly the server sends. Reports what
// happened on the wire; what it means for a feature is decided by the
// caller.
//
// Loopback is shared by every user of the machine, so before a byte is
// sent the server must be shown to run as this user (or root): on TCP by
// the kernel's socket tables (/proc/net/tcp, tcp6), which name the owner of
// the socket that accepted the connection and of every listener that could
// have; on a Unix socket by the socket file's owner and the peer's
// credentials (SO_PEERCRED). Anything else is `untrusted`, and nothing is
// sent.
//
// Each request is independent; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "kavio/ai/LoopbackEndpoint.h"

namespace kavio {

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string location;  // of a redirect, if any
};

struct HttpFailure {
    enum class Kind {
        refused,    // nothing listens, or the connection could not be made
        timedOut,   // no (complete) answer before the deadline
        tooLarge,   // the answer exceeded the size limit
        untrusted,  // the server runs as another user: nothing was sent
        other,
    };
    Kind kind = Kind::other;
    std::string message;  // names the endpoint and why; never the answer's content
};

using HttpOutcome = std::variant<HttpAnswer, HttpFailure>;

class ModelServerClient {
public:
    // Answers larger than this are cut off as tooLarge.
    static constexpr uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;
    static constexpr size_t kMaxHeadBytes = 64 * 1024;

    // `timeout` bounds the whole exchange; `connectTimeout` the connection
    // alone (within it).
    ModelServerClient(LoopbackEndpoint endpoint, std::chrono::milliseconds connectTimeout,
                      std::chrono::duration<double> timeout);

    // `path` is appended to the endpoint's base path ("/v1/models").
    HttpOutcome get(const std::string& path) const;
    HttpOutcome postJson(const std::string& path, const std::string& body) const;

    const LoopbackEndpoint& endpoint() const { return endpoint_; }

private:
    HttpOutcome send(const char* method, const std::string& path, const std::string* body) const;

    LoopbackEndpoint endpoint_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::duration<double> timeout_;
};

}  // namespace kavio
