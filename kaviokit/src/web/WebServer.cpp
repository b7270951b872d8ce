#include "kavio/web/WebServer.h"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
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
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string indexTemplate;

    Impl(Runtime& r, Options o) : runtime(r), options(std::move(o)), queries(r) {
        if (options.token.empty()) options.token = randomHex(32);
        for (const auto& a : web::webAssets())
            if (a.name == "index.html") indexTemplate = std::string(a.data);
        routes();
    }

    // MARK: who may ask

    std::optional<std::string> refusal(const Request& req) const {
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
        std::string given;
        size_t sources = req.get_param_value_count("token") + req.get_header_value_count("X-Kavio-Token");
        if (req.has_param("token")) given = req.get_param_value("token");
        else if (req.has_header("X-Kavio-Token")) given = req.get_header_value("X-Kavio-Token");
        if (sources != 1 || !sameSecret(given, options.token)) return "missing or wrong token";
        return std::nullopt;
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
                kLog.error("%s %s failed: %s", req.method.c_str(), req.path.c_str(), e.what());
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

    void sendPicture(Response& res, const FrameExtractor::ImageRef& image, ImageFileFormat format) {
        if (!image) {
            // Its segment is still being written (or is gone): the page
            // shows another picture or says so; nothing here is cached.
            sendError(res, 404, "the picture of this frame is not available yet");
            return;
        }
        res.set_header("Cache-Control", "private, max-age=31536000, immutable");
        res.set_content(encodeImage(*image, format, 80),
                        format == ImageFileFormat::jpeg ? "image/jpeg" : "image/png");
    }

    // The application's page, with the token in its links and an import
    // map that adds the token to every module the page loads; the map is
    // the one inline script, allowed by a nonce of this response.
    void sendIndex(Response& res) const {
        const std::string nonce = randomHex(16);
        nlohmann::json imports = nlohmann::json::object();
        for (const auto& a : web::webAssets())
            if (a.name.ends_with(".js"))
                imports["/assets/" + std::string(a.name)] = "/assets/" + std::string(a.name) + "?token=" + options.token;
        std::string page = indexTemplate;
        auto replace = [&](const std::string& key, const std::string& value) {
            for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size()))
                page.replace(at, key.size(), value);
        };
        replace("{{importmap}}", dumpJson({{"imports", imports}}));
        replace("{{nonce}}", nonce);
        replace("{{token}}", options.token);
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self' 'nonce-" + nonce +
                           "'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; "
                           "form-action 'none'; frame-ancestors 'none'");
        res.set_content(page, "text/html; charset=utf-8");
    }

    void routes() {
        server.set_pre_routing_handler([this](const Request& req, Response& res) {
            if (auto why = refusal(req)) {
                kLog.info("Refused %s %s: %s", req.method.c_str(), req.path.c_str(), why->c_str());
                sendError(res, 403, "forbidden");
                return httplib::Server::HandlerResponse::Handled;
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
            if (r.limit > 1000) throw std::invalid_argument("limit: at most 1000 results a page");
            sendJson(res, queries.search(r.query(""), r.exact));
        }));
        server.Get("/api/frames", guarded([this](const Request& req, Response& res) {
            auto [from, to] = HistoryQueries::frameRange(req.get_param_value("from"), req.get_param_value("to"), "");
            std::optional<int64_t> limit;
            if (req.has_param("limit")) {
                limit = integerParam(req, "limit", 0);
                if (*limit <= 0) throw std::invalid_argument("limit: must be a positive number");
            }
            // Years of history in one answer would take the server's memory
            // with it: more frames than the most a request may carry is a
            // question to ask in parts.
            const int64_t most = options.maxFramesPerRequest;
            if (limit && *limit > most)
                throw std::invalid_argument("limit: at most " + std::to_string(most) + " frames a request");
            auto j = queries.frames(from, to, limit.value_or(most + 1));
            if (!limit && static_cast<int64_t>(j["frames"].size()) > most)
                throw std::invalid_argument("the range holds more than " + std::to_string(most) +
                                            " frames: ask for a shorter range or a limit");
            sendJson(res, j);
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
        // A response goes out as its headers and then its body; without this
        // a body smaller than a segment waits for the client's delayed
        // acknowledgement (40 ms on Linux) behind the headers.
        server.set_tcp_nodelay(true);
        // A browser keeps a few connections open and sends many pictures
        // down each.
        server.set_keep_alive_max_count(1000);
    }
};

WebServer::WebServer(Runtime& runtime, Options options) : impl_(std::make_unique<Impl>(runtime, std::move(options))) {}

WebServer::~WebServer() { stop(); }

void WebServer::start() {
    if (impl_->thread.joinable()) return;
    auto& s = impl_->server;
    if (impl_->options.port == 0) {
        impl_->port = s.bind_to_any_port("127.0.0.1");
        if (impl_->port < 0) throw std::runtime_error("cannot listen on 127.0.0.1: no free port");
    } else {
        if (impl_->options.port < 0 || impl_->options.port > 65535)
            throw std::runtime_error("port " + std::to_string(impl_->options.port) + " is not between 1 and 65535");
        if (!s.bind_to_port("127.0.0.1", impl_->options.port))
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                                     ": the port is taken or not allowed");
        impl_->port = impl_->options.port;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl_->thread = std::thread([&s, ended] {
        if (!s.listen_after_bind()) kLog.error("The web server stopped serving");
        *ended = true;
    });
    // stop() is only heard once the loop runs.
    while (!s.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kLog.info("Serving on 127.0.0.1:%d", impl_->port);
}

void WebServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

int WebServer::port() const { return impl_->port; }

const std::string& WebServer::token() const { return impl_->options.token; }

std::string WebServer::address() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

}  // namespace kavio
