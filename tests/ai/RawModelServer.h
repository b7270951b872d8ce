#pragma once
// A model server made of plain sockets, for what cpp-httplib's server
// cannot do: listen as another user (in a child process that drops to that
// uid before it makes its socket), on a Unix socket, or send its answer a
// byte at a time. Each connection: the request is read (head and body) and
// its size reported, the answer written, the connection closed (or held
// open, saying nothing more).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavio::test {

struct RawServerOptions {
    enum class Listen { tcp4, tcp4Any, tcp6, unixSocket };
    Listen listen = Listen::tcp4;
    std::string socketPath;        // for unixSocket
    std::optional<uid_t> uid;      // serve from a child process running as this user
    std::string modelsAnswer;      // whole HTTP answers, head and body
    std::string chatAnswer;
    size_t sendAtOnce = SIZE_MAX;  // the answer's first bytes; the rest one at a time,
    std::chrono::milliseconds byteDelay{100};  // this far apart
    bool holdOpen = false;         // after the answer, keep the connection open
};

inline std::string httpAnswer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class RawModelServer {
public:
    explicit RawModelServer(RawServerOptions options) : options_(std::move(options)) {
        int ready[2], report[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) || ::pipe2(report, O_CLOEXEC) || ::pipe2(stop, O_CLOEXEC))
            throw std::runtime_error("pipe");
        reportFd_ = report[0];
        stopFd_ = stop[1];
        if (options_.uid) {
            pid_ = ::fork();
            if (pid_ < 0) throw std::runtime_error("fork");
            if (pid_ == 0) {
                gid_t gid = *options_.uid;  // nobody's group is nogroup, of the same number
                if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                    ::setresuid(*options_.uid, *options_.uid, *options_.uid) != 0)
                    ::_exit(3);
                run(ready[1], report[1], stop[0]);
                ::_exit(0);
            }
        } else {
            thread_ = std::thread([this, r = ready[1], p = report[1], s = stop[0]] {
                run(r, p, s);
                ::close(p);
                ::close(s);
            });
        }
        if (options_.uid) {
            ::close(ready[1]);
            ::close(report[1]);
            ::close(stop[0]);
        }
        pollfd p{ready[0], POLLIN, 0};
        int port = -1;
        if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &port, sizeof port) != sizeof port || port < 0) {
            ::close(ready[0]);
            stopNow();
            throw std::runtime_error("the raw model server did not start");
        }
        ::close(ready[0]);
        port_ = port;
    }

    ~RawModelServer() { stopNow(); }

    int port() const { return port_; }
    std::string endpoint() const {
        switch (options_.listen) {
            case RawServerOptions::Listen::tcp6: return "http://[::1]:" + std::to_string(port_);
            case RawServerOptions::Listen::unixSocket: return "unix:" + options_.socketPath;
            default: return "http://127.0.0.1:" + std::to_string(port_);
        }
    }

    // The size of the next request received (0: the client connected and
    // sent nothing), or nothing when none came within `limit`.
    std::optional<uint64_t> nextRequestSize(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        pollfd p{reportFd_, POLLIN, 0};
        uint64_t size = 0;
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::read(reportFd_, &size, sizeof size) != sizeof size)
            return std::nullopt;
        return size;
    }

private:
    void stopNow() {
        if (stopFd_ >= 0) ::close(stopFd_);
        stopFd_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (thread_.joinable()) thread_.join();
        if (reportFd_ >= 0) ::close(reportFd_);
        reportFd_ = -1;
    }

    // True when the stop pipe was closed within `ms`.
    static bool stopped(int stopFd, int ms) {
        pollfd p{stopFd, POLLIN, 0};
        return ::poll(&p, 1, ms) != 0;
    }

    void run(int readyFd, int reportFd, int stopFd) const {
        using L = RawServerOptions::Listen;
        int family = options_.listen == L::tcp6 ? AF_INET6 : options_.listen == L::unixSocket ? AF_UNIX : AF_INET;
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(a);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(options_.listen == L::tcp4Any ? INADDR_ANY : INADDR_LOOPBACK);
            length = sizeof in;
        } else if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        } else {
            auto& un = reinterpret_cast<sockaddr_un&>(a);
            un.sun_family = AF_UNIX;
            std::strncpy(un.sun_path, options_.socketPath.c_str(), sizeof un.sun_path - 1);
            length = sizeof un;
        }
        int port = -1;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd, 16) == 0) {
            sockaddr_storage bound{};
            socklen_t bl = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
            port = family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                   : family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                        : 0;
        }
        (void)!::write(readyFd, &port, sizeof port);
        ::close(readyFd);
        if (port < 0) return;
        while (true) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents) break;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request = readRequest(c, stopFd);
            uint64_t size = request.size();
            (void)!::write(reportFd, &size, sizeof size);
            const std::string& answer =
                request.find(" /v1/models ") != std::string::npos ? options_.modelsAnswer : options_.chatAnswer;
            bool stop = false;
            for (size_t i = 0; i < answer.size() && !stop;) {
                const size_t n = i < options_.sendAtOnce ? std::min(answer.size(), options_.sendAtOnce) - i : 1;
                if (::send(c, answer.data() + i, n, MSG_NOSIGNAL) <= 0) break;
                i += n;
                if (i >= options_.sendAtOnce && i < answer.size())
                    stop = stopped(stopFd, static_cast<int>(options_.byteDelay.count()));
            }
            if (options_.holdOpen && !stop) stopped(stopFd, -1);
            ::close(c);
            if (stop) break;
        }
        ::close(fd);
    }

    // The request's head and body (by its Content-Length), or what came
    // before the client closed.
    static std::string readRequest(int c, int stopFd) {
        std::string r;
        char buf[4096];
        while (true) {
            const size_t end = r.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t want = 0;
                std::string head = r.substr(0, end);
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (auto at = head.find("content-length:"); at != std::string::npos)
                    want = std::stoul(head.substr(at + 15));
                if (r.size() >= end + 4 + want) return r;
            }
            pollfd p[2] = {{c, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0 || p[1].revents) return r;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return r;
            r.append(buf, static_cast<size_t>(n));
        }
    }

    RawServerOptions options_;
    pid_t pid_ = -1;
    std::thread thread_;
    int port_ = -1;
    int reportFd_ = -1;
    int stopFd_ = -1;
};

}  // namespace kavio::test
