#pragma once
// Plain HTTP/1.1 to the model server at a checked loopback endpoint: one
// connection per request (no keep-alive, no redirects followed, no proxy),
// a connect timeout, and a deadline for the whole answer. Reports what
// happened on the wire; what it means for a feature is decided by the
// caller. The only file that sees cpp-httplib.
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
        refused,   // nothing listens, or the connection could not be made
        timedOut,  // no (complete) answer before the deadline
        tooLarge,  // the answer exceeded the size limit
        other,
    };
    Kind kind = Kind::other;
    std::string message;
};

using HttpOutcome = std::variant<HttpAnswer, HttpFailure>;

class ModelServerClient {
public:
    // Answers larger than this are cut off as tooLarge.
    static constexpr uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;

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
