/*
 * Sends one message to sway's IPC socket over a fresh Unix connection per request and parses the
 * JSON reply. request() frames the message as the six magic bytes, then payload length and type as
 * host-order 32-bit integers, then the payload. It reads back a header of the same shape followed
 * by the body. Send and receive timeouts turn a silent compositor into an error instead of a hang.
 */
#include "backends/wayland/SwayIpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavio/capture/CaptureSourceError.h"

namespace kavio::wayland {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};

// Closes the descriptor on every exit from request(), throws included; a negative descriptor is
// left alone.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void writeAll(int fd, const char* data, size_t n, const std::string& path) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        // A send interrupted by a signal is retried.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw CaptureSourceError::connectionLost("sway IPC " + path + ": " + std::strerror(errno), CaptureServer::wayland);
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void readAll(int fd, char* data, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t r = ::recv(fd, data, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // End of stream before n bytes arrive means the socket was closed mid-reply.
        if (r == 0) throw CaptureSourceError::connectionLost("sway IPC " + path + ": closed", CaptureServer::wayland);
        if (r < 0)
            throw CaptureSourceError::connectionLost("sway IPC " + path + ": " +
                                                     (errno == EAGAIN ? std::string("no answer in time")
                                                                      : std::string(std::strerror(errno))), CaptureServer::wayland);
        data += r;
        n -= static_cast<size_t>(r);
    }
}

}  // namespace

std::optional<std::string> SwayIpc::socketFromEnvironment() {
    if (const char* s = std::getenv("SWAYSOCK"); s && *s) return std::string(s);
    // Empty values count as unset, and an I3SOCK path without "sway" in it is ignored.
    if (const char* s = std::getenv("I3SOCK"); s && *s && std::strstr(s, "sway")) return std::string(s);
    return std::nullopt;
}

SwayIpc::SwayIpc(std::string socketPath, std::chrono::milliseconds timeout)
    : path_(std::move(socketPath)), timeout_(timeout) {}

nlohmann::json SwayIpc::request(Message type, const std::string& payload) const {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) throw CaptureSourceError::displayUnavailable(std::string("socket: ") + std::strerror(errno), CaptureServer::wayland);
    // 2000 ms gives 2 s and 0 µs; 1500 ms gives 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(timeout_.count() / 1000), static_cast<suseconds_t>((timeout_.count() % 1000) * 1000)};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero; addr was zero-filled, so copying only the
    // characters leaves it terminated.
    if (path_.size() >= sizeof addr.sun_path)
        throw CaptureSourceError::displayUnavailable("sway IPC socket path too long: " + path_, CaptureServer::wayland);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw CaptureSourceError::displayUnavailable("sway IPC " + path_ + ": " + std::strerror(errno), CaptureServer::wayland);

    std::string msg(kMagic, sizeof kMagic);
    // E.g. getTree with no payload sends 14 bytes: the magic, length 0 and type 4.
    uint32_t head[2] = {static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(type)};
    msg.append(reinterpret_cast<const char*>(head), sizeof head);
    msg += payload;
    writeAll(s.get(), msg.data(), msg.size(), path_);

    char reply[sizeof kMagic + 8];
    readAll(s.get(), reply, sizeof reply, path_);
    if (std::memcmp(reply, kMagic, sizeof kMagic) != 0)
        throw CaptureSourceError::connectionLost("sway IPC " + path_ + ": not an IPC answer", CaptureServer::wayland);
    uint32_t length = 0, replyType = 0;
    std::memcpy(&length, reply + sizeof kMagic, 4);
    std::memcpy(&replyType, reply + sizeof kMagic + 4, 4);
    // Lengths above 64 MiB are refused before the body is allocated.
    if (length > (64u << 20)) throw CaptureSourceError::connectionLost("sway IPC " + path_ + ": answer too large", CaptureServer::wayland);
    std::string body(length, '\0');
    readAll(s.get(), body.data(), length, path_);
    // The non-throwing parse yields a discarded value on bad JSON.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) throw CaptureSourceError::connectionLost("sway IPC " + path_ + ": answer is not JSON", CaptureServer::wayland);
    return json;
}

}  // namespace kavio::wayland
