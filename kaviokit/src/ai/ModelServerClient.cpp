#include "ai/ModelServerClient.h"

#include <httplib.h>

#include <cstdio>

namespace kavio {
namespace {

template <class Duration>
void splitSeconds(Duration d, time_t& sec, time_t& usec) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 1000) us = 1000;
    sec = static_cast<time_t>(us / 1000000);
    usec = static_cast<time_t>(us % 1000000);
}

std::string seconds(std::chrono::duration<double> d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d.count());
    return buf;
}

}  // namespace

ModelServerClient::ModelServerClient(LoopbackEndpoint endpoint, std::chrono::milliseconds connectTimeout,
                                     std::chrono::duration<double> timeout)
    : endpoint_(std::move(endpoint)), connectTimeout_(connectTimeout), timeout_(timeout) {}

HttpOutcome ModelServerClient::get(const std::string& path) const { return send("GET", path, nullptr); }

HttpOutcome ModelServerClient::postJson(const std::string& path, const std::string& body) const {
    return send("POST", path, &body);
}

HttpOutcome ModelServerClient::send(const char* method, const std::string& path, const std::string* body) const {
    httplib::Client client(endpoint_.host, endpoint_.port);
    time_t sec, usec;
    splitSeconds(connectTimeout_, sec, usec);
    client.set_connection_timeout(sec, usec);
    // cpp-httplib waits 5 s for each read unless told otherwise; a model
    // may think for minutes before the first byte of its answer.
    splitSeconds(timeout_, sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    client.set_keep_alive(false);
    client.set_follow_location(false);

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration_cast<std::chrono::microseconds>(timeout_);
    bool tooLarge = false, late = false;

    httplib::Request req;
    req.method = method;
    req.path = endpoint_.basePath + path;
    req.set_header("Host", endpoint_.hostHeader());
    req.set_header("Accept", "application/json");
    if (body) {
        req.set_header("Content-Type", "application/json");
        req.body = *body;
    }
    // Called as the answer's body arrives: a server that trickles bytes
    // cannot hold the request past the deadline, nor fill the memory.
    req.progress = [&](uint64_t current, uint64_t) {
        if (current > kMaxAnswerBytes) tooLarge = true;
        if (std::chrono::steady_clock::now() > deadline) late = true;
        return !tooLarge && !late;
    };

    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool ok = client.send(req, res, error);
    if (ok) return HttpAnswer{res.status, std::move(res.body), res.get_header_value("Location")};

    const std::string where = endpoint_.url();
    if (tooLarge)
        return HttpFailure{HttpFailure::Kind::tooLarge,
                           "the answer of " + where + " is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MB"};
    const bool waitedOut = std::chrono::steady_clock::now() - started >= timeout_ * 0.99;
    if (late || ((error == httplib::Error::Read || error == httplib::Error::Write) && waitedOut))
        return HttpFailure{HttpFailure::Kind::timedOut, "no answer from " + where + " within " + seconds(timeout_) + " s"};
    if (error == httplib::Error::Read || error == httplib::Error::Write)
        return HttpFailure{HttpFailure::Kind::other, "the connection to " + where + " closed before a complete answer"};
    if (error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout)
        return HttpFailure{HttpFailure::Kind::refused, "nothing answers at " + where};
    return HttpFailure{HttpFailure::Kind::other, "request to " + where + " failed: " + httplib::to_string(error)};
}

}  // namespace kavio
