#include "kavio/web/WebServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "kavio/common/Calendar.h"
#include "kavio/common/ImageIO.h"
#include "kavio/common/Log.h"
#include "kavio/common/WhenText.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/search/SearchError.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/web/HistoryQueries.h"
#include "kavio/web/SearchRequest.h"
#include "web/WebAssets.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "WebServer");

using httplib::Request;
using httplib::Response;
using SteadyClock = std::chrono::steady_clock;

// What one request head may be: more is refused before it is stored.
constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxHeaderLines = 100;
// A kept-alive connection waits this long for its next request.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// No progress for this long in a body or a response ends the connection.
constexpr auto kStallTimeout = std::chrono::seconds(5);
constexpr auto kBodyTimeout = std::chrono::seconds(10);
constexpr auto kResponseTimeout = std::chrono::seconds(60);
constexpr size_t kKeepAliveMaxCount = 1000;

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no random numbers for the access token: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A client's text in a log line: bytes other than printable ASCII (a line
// break, a terminal's escape) and the backslash as \xNN, so that it stays
// one line of the server's own.
std::string printable(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// One accepted connection as cpp-httplib's request handling reads and
// writes it, with deadlines of its own: cpp-httplib's only bound each wait,
// so a client that sends a byte now and then could hold it for ever. The
// socket is non-blocking; every wait also ends when the server stops.
class Connection final : public httplib::Stream {
public:
    enum class Head { complete, closed, tooLarge, late };

    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // Reads until the blank line that ends the next request head; the head
    // and whatever follows it are kept for read(). Nothing is stored past
    // the limits.
    Head readHead(SteadyClock::time_point firstByteBy, SteadyClock::time_point by) {
        in_.erase(0, at_);
        at_ = 0;
        size_t scanned = 0, lineStart = 0, lines = 0;
        for (;;) {
            for (; scanned < in_.size(); ++scanned) {
                if (in_[scanned] != '\n') continue;
                const size_t length = scanned - lineStart - (scanned > lineStart && in_[scanned - 1] == '\r' ? 1 : 0);
                lineStart = scanned + 1;
                if (scanned + 1 > kMaxHeadBytes) return Head::tooLarge;
                if (length == 0) return Head::complete;
                if (++lines > kMaxHeaderLines + 1) return Head::tooLarge;  // the request line and the headers
            }
            if (in_.size() > kMaxHeadBytes) return Head::tooLarge;
            if (!wait(POLLIN, in_.empty() ? firstByteBy : by)) return in_.empty() || stopping_ ? Head::closed : Head::late;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return Head::closed;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return Head::closed;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
    }

    // The deadlines of the request whose head was just read.
    void beginRequest() {
        readBy_ = SteadyClock::now() + kBodyTimeout;
        writeBy_.reset();
    }

    // An answer to a head refused unread, then the end of the connection.
    void refuse(int status, const char* reason, const std::string& message) {
        const std::string body = "{\"error\":\"" + message + "\"}";
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                 "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        writeBy_ = SteadyClock::now() + std::chrono::seconds(1);
        for (size_t sent = 0; sent < text.size();) {
            const ssize_t n = write(text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Closed with unread input, the socket would be reset and the
        // answer lost on the way: send the end, then read a little more.
        ::shutdown(fd_, SHUT_WR);
        const auto by = SteadyClock::now() + std::chrono::milliseconds(500);
        char buf[4096];
        for (size_t drained = 0; drained < 256 * 1024 && wait(POLLIN, by);) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) drained += static_cast<size_t>(n);
        }
    }

    bool is_readable() const override { return at_ < in_.size() || wait(POLLIN, readDeadline()); }
    bool is_writable() const override { return wait(POLLOUT, writeDeadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (at_ < in_.size()) {
            const size_t n = std::min(size, in_.size() - at_);
            std::memcpy(ptr, in_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!wait(POLLIN, readDeadline())) return -1;
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writeBy_) writeBy_ = SteadyClock::now() + kResponseTimeout;
        for (;;) {
            if (!wait(POLLOUT, writeDeadline())) return -1;
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    SteadyClock::time_point readDeadline() const { return std::min(readBy_, SteadyClock::now() + kStallTimeout); }
    SteadyClock::time_point writeDeadline() const {
        return std::min(writeBy_.value_or(SteadyClock::time_point::max()), SteadyClock::now() + kStallTimeout);
    }

    // Until the socket is ready for `events` (or failed: the next call
    // says how), `by` passes or the server stops.
    bool wait(short events, SteadyClock::time_point by) const {
        for (;;) {
            if (stopping_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const int rc = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &length)
                            : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        char text[INET_ADDRSTRLEN] = {};
        if (rc != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return;
        ip = text;
        port = ntohs(a.sin_port);
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    std::string in_;
    size_t at_ = 0;
    SteadyClock::time_point readBy_ = SteadyClock::time_point::max();
    std::optional<SteadyClock::time_point> writeBy_;
};

// cpp-httplib's parsing, routing and answering, on connections accepted
// and read by this server (its own accept loop has a fixed pool of threads
// that slow clients fill, and listens with SO_REUSEPORT).
class RequestHandler : public httplib::Server {
public:
    bool handle(httplib::Stream& stream, bool lastOfConnection, bool& closed) {
        return process_request(stream, lastOfConnection, closed, nullptr);
    }
};

// The time taken does not depend on where the texts differ (the length is
// no secret).
bool sameSecret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

bool disguisedPath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path.find("%2f") != std::string::npos || path.find("%5c") != std::string::npos ||
           path.find("%2e") != std::string::npos || path.find('\\') != std::string::npos ||
           path.find("/..") != std::string::npos || path.find("/./") != std::string::npos;
}

bool isUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

const char* contentType(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js") || name.ends_with(".mjs")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

std::string dumpJson(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failure the client caused: answered with its status and message.
struct HttpError : std::runtime_error {
    int status;
    HttpError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
};

void sendJson(Response& res, const nlohmann::json& j, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // Named with its charset, JSON is not one of the types cpp-httplib
    // compresses: on loopback, brotli on a day's megabyte of frames costs
    // far more than sending it as it is.
    res.set_content(dumpJson(j), "application/json; charset=utf-8");
}

void sendError(Response& res, int status, const std::string& message) {
    sendJson(res, {{"error", message}}, status);
}

int64_t integerParam(const Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string v = req.get_param_value(name);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size())
        throw std::invalid_argument(std::string(name) + ": \"" + v + "\" is not a whole number");
    return out;
}

bool flagParam(const Request& req, const char* name) {
    if (!req.has_param(name)) return false;
    const std::string v = req.get_param_value(name);
    if (v == "" || v == "1" || v == "true") return true;
    if (v == "0" || v == "false") return false;
    throw std::invalid_argument(std::string(name) + ": \"" + v + "\" is not true or false");
}

std::vector<std::string> listParam(const Request& req, const char* name) {
    std::vector<std::string> out;
    for (size_t i = 0, n = req.get_param_value_count(name); i < n; ++i) {
        std::string v = req.get_param_value(name, i);
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

}  // namespace

struct WebServer::Impl {
    Runtime& runtime;
    Options options;
    HistoryQueries queries;
    RequestHandler server;
    int port = 0;
    std::string indexPage;

    // One-time codes handed out and not yet used, and the sessions they
    // became.
    std::mutex authMutex;
    std::vector<std::string> codes;
    std::vector<std::string> sessions;

    // The connections served now, in order of arrival; an entry lives as
    // long as its thread.
    struct Slot {
        int fd;
        bool waiting = true;  // for a request head, which nothing is spent on yet
        bool evicted = false;
        SteadyClock::time_point waitingSince = SteadyClock::now();
    };
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex connectionsMutex;
    std::condition_variable connectionsEnded;
    std::list<Slot> connections;

    Impl(Runtime& r, Options o) : runtime(r), options(std::move(o)), queries(r) {
        if (options.token.empty()) options.token = randomHex(32);
        for (const auto& a : web::webAssets())
            if (a.name == "index.html") indexPage = std::string(a.data);
        routes();
    }

    // MARK: who may ask

    // Who asks: a page of another site, or a name that is not this server.
    std::optional<std::string> foreign(const Request& req) const {
        const std::string p = std::to_string(port);
        if (req.get_header_value_count("Host") != 1) return "no single Host";
        const std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + p && host != "localhost:" + p) return "foreign Host";
        if (size_t n = req.get_header_value_count("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (n != 1 || (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p))
                return "foreign Origin";
        }
        // Browsers say where a request comes from; only this server's own
        // pages and a typed or opened address may ask.
        if (req.has_header("Sec-Fetch-Site")) {
            const std::string site = req.get_header_value("Sec-Fetch-Site");
            if (site != "same-origin" && site != "none") return "request from another site";
        }
        return std::nullopt;
    }

    // Cookies are kept per host, not per port: the port in the name keeps
    // two servers' sessions apart.
    std::string cookieName() const { return "kavio_session_" + std::to_string(port); }

    bool hasSession(const Request& req) {
        const std::string prefix = cookieName() + "=";
        std::lock_guard lock(authMutex);
        for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
            const std::string line = req.get_header_value("Cookie", i);
            for (size_t at = 0; at < line.size();) {
                size_t end = line.find(';', at);
                if (end == std::string::npos) end = line.size();
                std::string_view pair(line.data() + at, end - at);
                while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
                if (pair.starts_with(prefix)) {
                    const std::string value(pair.substr(prefix.size()));
                    for (const auto& s : sessions)
                        if (sameSecret(value, s)) return true;
                }
                at = end + 1;
            }
        }
        return false;
    }

    std::optional<std::string> refusal(const Request& req) {
        if (auto why = foreign(req)) return why;
        size_t sources = req.get_param_value_count("token") + req.get_header_value_count("X-Kavio-Token");
        if (sources == 0 && hasSession(req)) return std::nullopt;
        std::string given;
        if (req.has_param("token")) given = req.get_param_value("token");
        else if (req.has_header("X-Kavio-Token")) given = req.get_header_value("X-Kavio-Token");
        if (sources != 1 || !sameSecret(given, options.token)) return "missing or wrong token or session";
        return std::nullopt;
    }

    std::string newCode() {
        std::string code = randomHex(16);
        std::lock_guard lock(authMutex);
        codes.push_back(code);
        return code;
    }

    // A code is good once: it becomes a session.
    std::optional<std::string> redeem(const std::string& code) {
        std::lock_guard lock(authMutex);
        for (auto it = codes.begin(); it != codes.end(); ++it)
            if (sameSecret(code, *it)) {
                codes.erase(it);
                sessions.push_back(randomHex(32));
                return sessions.back();
            }
        return std::nullopt;
    }

    // GET /?code=CODE: the session cookie, and on to an address without
    // the code (which then stays in no browser history as a key). A browser
    // that has its session already is sent on as well.
    void openSession(const Request& req, Response& res) {
        std::optional<std::string> session;
        if (!hasSession(req)) {
            session = redeem(req.get_param_value("code"));
            if (!session) {
                kLog.info("Refused a used or unknown code");
                sendAddressPage(res, "This address has been used already, or this kavio serve did not print it.");
                return;
            }
            res.set_header("Set-Cookie", cookieName() + "=" + *session + "; Path=/; HttpOnly; SameSite=Strict");
        }
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Cache-Control", "no-store");
    }

    // MARK: routes

    template <class F>
    httplib::Server::Handler guarded(F&& handler) {
        return [this, handler = std::forward<F>(handler)](const Request& req, Response& res) {
            try {
                handler(req, res);
            } catch (const HttpError& e) {
                sendError(res, e.status, e.what());
            } catch (const std::invalid_argument& e) {
                sendError(res, 400, e.what());
            } catch (const SearchError& e) {
                sendError(res, e.kind() == SearchError::Kind::databaseError ? 500 : 400, e.what());
            } catch (const nlohmann::json::exception& e) {
                sendError(res, 400, std::string("the request body is not the JSON expected: ") + e.what());
            } catch (const std::exception& e) {
                kLog.error("%s %s failed: %s", printable(req.method).c_str(), printable(req.path).c_str(),
                           printable(e.what()).c_str());
                sendError(res, 500, e.what());
            }
        };
    }

    Frame frameOf(const Request& req) {
        const std::string id = req.matches[1];
        if (!isUUID(id)) throw HttpError(404, "no frame with id " + id);
        auto frame = queries.fetchFrame(id);
        if (!frame) throw HttpError(404, "no frame with id " + id);
        return *frame;
    }

    Capture stillOf(const Request& req) {
        const std::string id = req.matches[1];
        if (!isUUID(id)) throw HttpError(404, "no still with id " + id);
        auto still = queries.fetchStill(id);
        if (!still) throw HttpError(404, "no still with id " + id);
        return *still;
    }

    void sendStillPicture(Response& res, const Capture& still, std::optional<int> maxSide, ImageFileFormat format) {
        auto image = queries.stillPicture(still, maxSide);
        if (!image) throw HttpError(404, "the picture of this still cannot be read");
        res.set_header("Cache-Control", "no-store");
        res.set_content(encodeImage(*image, format, 80), format == ImageFileFormat::jpeg ? "image/jpeg" : "image/png");
    }

    void sendPicture(Response& res, const FrameExtractor::ImageRef& image, ImageFileFormat format) {
        if (!image) {
            // Its segment is still being written (or is gone): the page
            // shows another picture or says so; nothing here is cached.
            sendError(res, 404, "the picture of this frame is not available yet");
            return;
        }
        // A picture of the history, kept nowhere else: a browser's cache
        // would outlive retention and exclusions.
        res.set_header("Cache-Control", "no-store");
        res.set_content(encodeImage(*image, format, 80),
                        format == ImageFileFormat::jpeg ? "image/jpeg" : "image/png");
    }

    // The application's page; what it loads is allowed by its session
    // cookie, so nothing secret is in the page or its links.
    // What a browser gets at / without a session (a bookmark, a server
    // started again, an address used already): how to get a new address,
    // not the raw refusal an API caller gets.
    static void sendAddressPage(Response& res, const std::string& why) {
        res.status = 403;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kavio</title></head><body>\n"
                        "<h1>Kavio's timeline needs a new address</h1>\n<p>" + why + "</p>\n"
                        "<p>Each address that <code>kavio serve</code> prints opens the timeline once, in one browser. "
                        "Open the timeline again with <code>kavio serve --open</code>, or start <code>kavio serve</code> "
                        "and open the address it prints.</p>\n</body></html>\n",
                        "text/html; charset=utf-8");
    }

    void sendIndex(Response& res) const {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_content(indexPage, "text/html; charset=utf-8");
    }

    // The rows (`noun`: frames or stills) of a request's from/to range, at
    // most its limit. Years of history in one answer would take the
    // server's memory with it: more rows than the most a request may carry
    // is a question to ask in parts.
    template <class Fetch>
    nlohmann::json rowsOfRange(const Request& req, const std::string& noun, Fetch fetch) {
        auto [from, to] = HistoryQueries::frameRange(req.get_param_value("from"), req.get_param_value("to"), "");
        std::optional<int64_t> limit;
        if (req.has_param("limit")) {
            limit = integerParam(req, "limit", 0);
            if (*limit <= 0) throw std::invalid_argument("limit: must be a positive number");
        }
        const int64_t most = options.maxFramesPerRequest;
        if (limit && *limit > most)
            throw std::invalid_argument("limit: at most " + std::to_string(most) + " " + noun + " a request");
        auto j = fetch(from, to, limit.value_or(most + 1));
        if (!limit && static_cast<int64_t>(j[noun].size()) > most)
            throw std::invalid_argument("the range holds more than " + std::to_string(most) + " " + noun +
                                        ": ask for a shorter range or a limit");
        return j;
    }

    void routes() {
        server.set_pre_routing_handler([this](const Request& req, Response& res) {
            auto refuse = [&](const std::string& why) {
                kLog.info("Refused %s %s: %s", printable(req.method).c_str(), printable(req.path).c_str(), why.c_str());
                sendError(res, 403, "forbidden");
                return httplib::Server::HandlerResponse::Handled;
            };
            if (auto why = foreign(req)) return refuse(*why);
            // Browsers ask for an icon on every page; it shows nothing of
            // the history.
            if (req.path == "/favicon.ico" && (req.method == "GET" || req.method == "HEAD")) {
                res.status = 204;
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path == "/" && req.method == "GET" && req.has_param("code")) {
                openSession(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (auto why = refusal(req)) {
                if (req.path == "/" && req.method == "GET") {
                    kLog.info("Refused GET /: %s", why->c_str());
                    sendAddressPage(res, "This page was opened without the address <code>kavio serve</code> printed "
                                         "(a bookmark, or a kavio serve started again since).");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return refuse(*why);
            }
            // Paths are matched after decoding; names that only decoding
            // makes (an encoded slash or dot, a backslash, "..") name
            // nothing here.
            if (disguisedPath(req.target)) {
                sendError(res, 404, "not found");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_post_routing_handler([](const Request&, Response& res) {
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Cross-Origin-Resource-Policy", "same-origin");
        });
        server.set_error_handler([](const Request&, Response& res) {
            if (res.body.empty()) sendError(res, res.status, res.status == 404 ? "not found" : "refused");
        });

        server.Get("/", guarded([this](const Request&, Response& res) { sendIndex(res); }));
        server.Get(R"(/assets/([A-Za-z0-9_-]+\.(?:js|css)))", guarded([](const Request& req, Response& res) {
            const std::string name = req.matches[1];
            for (const auto& a : web::webAssets())
                if (a.name == name) {
                    res.set_header("Cache-Control", "no-cache");
                    res.set_content(std::string(a.data), contentType(a.name));
                    return;
                }
            throw HttpError(404, "not found");
        }));

        server.Get("/api/search", guarded([this](const Request& req, Response& res) {
            SearchRequest r;
            r.text = req.get_param_value("text");
            r.apps = listParam(req, "app");
            r.domains = listParam(req, "domain");
            r.from = req.get_param_value("from");
            r.to = req.get_param_value("to");
            r.today = flagParam(req, "today");
            r.hours = req.get_param_value("hours");
            r.category = req.get_param_value("category");
            r.limit = integerParam(req, "limit", 50);
            r.offset = integerParam(req, "offset", 0);
            r.exact = flagParam(req, "exact");
            r.sort = req.get_param_value("sort");
            if (r.limit > 1000) throw std::invalid_argument("limit: at most 1000 results a page");
            sendJson(res, queries.search(r.query(""), r.exact));
        }));
        server.Get("/api/frames", guarded([this](const Request& req, Response& res) {
            sendJson(res, rowsOfRange(req, "frames", [&](Date from, Date to, int64_t limit) {
                         return queries.frames(from, to, limit);
                     }));
        }));
        server.Get(R"(/api/frames/([^/]+))", guarded([this](const Request& req, Response& res) {
            auto j = queries.frame(frameOf(req).id);
            if (!j) throw HttpError(404, "no such frame");
            sendJson(res, *j);
        }));
        server.Get(R"(/api/frames/([^/]+)/thumbnail\.jpg)", guarded([this](const Request& req, Response& res) {
            Frame f = frameOf(req);
            sendPicture(res, runtime.frameExtractor().thumbnail(f), ImageFileFormat::jpeg);
        }));
        server.Get(R"(/api/frames/([^/]+)/image\.png)", guarded([this](const Request& req, Response& res) {
            Frame f = frameOf(req);
            sendPicture(res, runtime.frameExtractor().fullResolution(f), ImageFileFormat::png);
        }));
        // The capture service's window stills, for the timeline's lane of them.
        server.Get("/api/stills", guarded([this](const Request& req, Response& res) {
            sendJson(res, rowsOfRange(req, "stills", [&](Date from, Date to, int64_t limit) {
                         return queries.stills(from, to, limit);
                     }));
        }));
        server.Get(R"(/api/stills/([^/]+))", guarded([this](const Request& req, Response& res) {
            auto j = queries.still(stillOf(req).id);
            if (!j) throw HttpError(404, "no such still");
            sendJson(res, *j);
        }));
        server.Get(R"(/api/stills/([^/]+)/thumbnail\.jpg)", guarded([this](const Request& req, Response& res) {
            sendStillPicture(res, stillOf(req), 400, ImageFileFormat::jpeg);
        }));
        server.Get(R"(/api/stills/([^/]+)/image\.png)", guarded([this](const Request& req, Response& res) {
            sendStillPicture(res, stillOf(req), std::nullopt, ImageFileFormat::png);
        }));
        server.Get("/api/chunks", guarded([this](const Request& req, Response& res) {
            std::string from = req.get_param_value("from"), to = req.get_param_value("to");
            Date f = from.empty() ? dateFromEpochSeconds(int64_t{0}) : parseWhen(from, false, "from");
            Date t = to.empty() ? dateFromEpochSeconds(int64_t{253402300799}) : parseWhen(to, true, "to");
            if (t < f) throw std::invalid_argument("to is earlier than from");
            sendJson(res, queries.chunks(f, t));
        }));
        server.Get("/api/exclusions", guarded([this](const Request&, Response& res) {
            sendJson(res, queries.exclusions());
        }));
        // {"kind": "app" | "domain", "value": TEXT}; POST adds, DELETE lifts.
        // JSON only: a plain HTML form cannot send it.
        auto edit = [this](bool add) {
            return guarded([this, add](const Request& req, Response& res) {
                if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
                    throw HttpError(415, "send the exclusion as application/json");
                auto body = nlohmann::json::parse(req.body);
                const std::string kind = body.at("kind").get<std::string>();
                const std::string value = body.at("value").get<std::string>();
                HistoryQueries::ExclusionTarget target;
                if (kind == "app") target = HistoryQueries::ExclusionTarget::app;
                else if (kind == "domain") target = HistoryQueries::ExclusionTarget::domain;
                else throw std::invalid_argument("kind: \"" + kind + "\" is neither app nor domain");
                auto note = add ? queries.exclude(target, value) : queries.include(target, value);
                auto j = queries.exclusions();
                j["note"] = note ? nlohmann::json(*note) : nlohmann::json();
                sendJson(res, j);
            });
        };
        server.Post("/api/exclusions", edit(true));
        server.Delete("/api/exclusions", edit(false));
        server.Get("/api/status", guarded([this](const Request&, Response& res) { sendJson(res, queries.status()); }));

        server.set_payload_max_length(64 * 1024);
        // A browser keeps a few connections open and sends many pictures
        // down each.
        server.set_keep_alive_max_count(kKeepAliveMaxCount);
        server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
    }

    // MARK: connections

    void listen(int wanted) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
        // A restarted server may take its port while the last one's
        // connections linger; unlike SO_REUSEPORT this never lets a second
        // server listen on a port in use.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(wanted));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            const int e = errno;
            ::close(fd);
            const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(wanted);
            if (wanted == 0) throw std::runtime_error("cannot listen on 127.0.0.1: " + std::string(std::strerror(e)));
            if (e == EADDRINUSE)
                throw std::runtime_error(where + ": the port is in use by another program (another kavio serve?); "
                                                 "choose another --port, or leave it out for any free port");
            throw std::runtime_error(where + ": " + std::strerror(e));
        }
        listenFd = fd;
        port = ntohs(a.sin_port);
    }

    void acceptLoop() {
        while (!stopping) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors or memory: give the connections served
                // a moment to end instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // A response goes out as its headers and then its body; without
            // this a body smaller than a segment waits for the client's
            // delayed acknowledgement (40 ms on Linux) behind the headers.
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            admit(fd);
        }
    }

    // At the cap, the connection waiting longest for a head it has not sent
    // makes way (a browser sends its head at once; one that waits is idle
    // or slow); when every connection is busy with a request, the new one
    // is told to come back.
    void admit(int fd) {
        std::unique_lock lock(connectionsMutex);
        const auto active = std::count_if(connections.begin(), connections.end(),
                                          [](const Slot& s) { return !s.evicted; });
        if (active >= options.maxConnections) {
            auto victim = connections.end();
            for (auto it = connections.begin(); it != connections.end(); ++it)
                if (it->waiting && !it->evicted && (victim == connections.end() || it->waitingSince < victim->waitingSince))
                    victim = it;
            if (victim == connections.end()) {
                lock.unlock();
                static const char busy[] =
                    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                [[maybe_unused]] auto sent = ::send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                ::close(fd);
                return;
            }
            victim->evicted = true;
            ::shutdown(victim->fd, SHUT_RDWR);
        }
        auto slot = connections.insert(connections.end(), Slot{fd});
        try {
            std::thread([this, slot] { serve(slot); }).detach();
        } catch (const std::system_error& e) {
            connections.erase(slot);
            ::close(fd);
            kLog.error("No thread for a connection: %s", e.what());
        }
    }

    // Marks the connection waiting for a head or busy; false when it was
    // made to give way meanwhile.
    bool setWaiting(std::list<Slot>::iterator slot, bool waiting) {
        std::lock_guard lock(connectionsMutex);
        slot->waiting = waiting;
        if (waiting) slot->waitingSince = SteadyClock::now();
        return !slot->evicted;
    }

    void serve(std::list<Slot>::iterator slot) {
        Connection connection(slot->fd, stopping);
        for (size_t left = kKeepAliveMaxCount; left > 0 && !stopping; --left) {
            const auto start = SteadyClock::now();
            if (!setWaiting(slot, true)) break;
            const auto head =
                connection.readHead(start + std::min<SteadyClock::duration>(kIdleTimeout, options.requestHeadTimeout),
                                    start + options.requestHeadTimeout);
            if (head == Connection::Head::closed) break;
            if (head == Connection::Head::tooLarge) {
                connection.refuse(431, "Request Header Fields Too Large",
                                  "the request head is larger than " + std::to_string(kMaxHeadBytes / 1024) +
                                      " KiB or has more than " + std::to_string(kMaxHeaderLines) + " header lines");
                break;
            }
            if (head == Connection::Head::late) {
                connection.refuse(408, "Request Timeout", "the request head came too slowly");
                break;
            }
            if (!setWaiting(slot, false)) break;
            connection.beginRequest();
            bool closed = false;
            if (!server.handle(connection, left == 1, closed) || closed) break;
        }
        std::lock_guard lock(connectionsMutex);
        ::close(slot->fd);
        connections.erase(slot);
        if (connections.empty()) connectionsEnded.notify_all();
    }
};

WebServer::WebServer(Runtime& runtime, Options options) : impl_(std::make_unique<Impl>(runtime, std::move(options))) {}

WebServer::~WebServer() { stop(); }

void WebServer::start() {
    if (impl_->acceptor.joinable()) return;
    if (impl_->options.port < 0 || impl_->options.port > 65535)
        throw std::runtime_error("port " + std::to_string(impl_->options.port) + " is not between 1 and 65535");
    impl_->listen(impl_->options.port);
    impl_->stopping = false;
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
    kLog.info("Serving on 127.0.0.1:%d", impl_->port);
}

void WebServer::stop() {
    if (!impl_->acceptor.joinable()) return;
    impl_->stopping = true;
    impl_->acceptor.join();
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    // Every wait of a connection ends within a tenth of a second now; a
    // request being answered is answered first.
    std::unique_lock lock(impl_->connectionsMutex);
    impl_->connectionsEnded.wait(lock, [this] { return impl_->connections.empty(); });
}

int WebServer::port() const { return impl_->port; }

const std::string& WebServer::token() const { return impl_->options.token; }

std::string WebServer::address() {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?code=" + impl_->newCode();
}

}  // namespace kavio
