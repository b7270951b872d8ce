/*
 * Runs an HTTP server on a loopback port that the system picks, with its accept loop on a
 * background thread, and records each request it receives. Tests swap the chat and models handlers
 * at any time; each request copies its handler under the mutex and then runs it. The helper
 * functions build the JSON success and error bodies that these handlers send back. The one mutex
 * and condition variable serve three purposes: guarding the log and handlers, waking
 * waitForRequests, and releasing delayed or hanging replies. Those replies are released when the
 * server is destroyed.
 */
#pragma once
// A model server for the AI tests: cpp-httplib's server on 127.0.0.1 at a
// port the system picks, answering /v1/models and /v1/chat/completions the
// way llama-server and Ollama do (the bodies below are theirs), recording
// every request it receives.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::test {

// One canned reply; a status and body can be given together in braces, and delay and hang are set
// on the object afterwards.
struct ServerReply {
    ServerReply(int status = 200, std::string body = {}, std::map<std::string, std::string> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};  // think before answering
    bool hang = false;                   // never answer (until the server is destroyed)
};

// The part of an incoming request that tests inspect; host is the raw Host header the client sent.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string host;
    // nlohmann::json::parse throws if the body is not JSON, so call this only on requests known to
    // carry JSON.
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// --- Bodies real servers send -----------------------------------------------

// llama-server's chat completion.
inline std::string llamaChat(const std::string& content, const std::string& finishReason = "stop") {
    // The content string becomes the assistant message's text unchanged; passing "length" as
    // finishReason imitates an answer cut off by the token limit.
    return nlohmann::json{
        {"choices",
         {{{"finish_reason", finishReason},
           {"index", 0},
           {"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"created", 1741000000},
        {"model", "gpt-3.5-turbo"},
        {"system_fingerprint", "b4600-0f2bbe65"},
        {"object", "chat.completion"},
        {"usage", {{"completion_tokens", 31}, {"prompt_tokens", 412}, {"total_tokens", 443}}},
        {"id", "chatcmpl-4kzqJ0oHc2d0P3u6Wn1c5Ll4b3Rt8QvY"},
        {"timings", {{"prompt_n", 412}, {"prompt_ms", 180.3}, {"predicted_n", 31}, {"predicted_ms", 410.9}}}}
        .dump();
}

// Ollama's OpenAI-compatible chat completion.
inline std::string ollamaChat(const std::string& content, const std::string& finishReason = "stop") {
    // Same message content and usage as llamaChat, but with a different key order and fewer extra
    // fields, so decoding cannot rely on either layout.
    return nlohmann::json{{"id", "chatcmpl-311"},
                          {"object", "chat.completion"},
                          {"created", 1741000000},
                          {"model", "llama3.2:3b"},
                          {"system_fingerprint", "fp_ollama"},
                          {"choices",
                           {{{"index", 0},
                             {"message", {{"role", "assistant"}, {"content", content}}},
                             {"finish_reason", finishReason}}}},
                          {"usage", {{"prompt_tokens", 412}, {"completion_tokens", 31}, {"total_tokens", 443}}}}
        .dump();
}

// Each id becomes one entry of the data list; an empty vector gives an empty list.
inline std::string llamaModels(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids)
        data.push_back({{"id", id},
                        {"object", "model"},
                        {"created", 1741000000},
                        {"owned_by", "llamacpp"},
                        {"meta", {{"vocab_type", 2}, {"n_vocab", 151936}, {"n_ctx_train", 32768}}}});
    return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

// Same list shape as llamaModels without the meta block.
inline std::string ollamaModels(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids)
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1741000000}, {"owned_by", "library"}});
    return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

// Error bodies kept as literal text; the tests pair each one with a status code in ServerReply.
inline const std::string kLlamaLoading = R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";
inline const std::string kLlamaContext =
    R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":5121,"n_ctx":4096}})";
inline const std::string kLlamaOldContext =
    R"({"error":{"code":500,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"server_error"}})";
inline const std::string kLlamaServerError =
    R"({"error":{"code":500,"message":"Failed to parse grammar","type":"server_error"}})";
inline const std::string kOllamaModelNotFound =
    R"({"error":{"message":"model \"llama3.2:3b\" not found, try pulling it first","type":"api_error","param":null,"code":null}})";
inline const std::string kOllamaRunnerDied =
    R"({"error":{"message":"llama runner process has terminated: signal: killed","type":"api_error","param":null,"code":null}})";
inline const std::string kVllmContext =
    R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5121 tokens (5121 in the messages, 0 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})";

// -----------------------------------------------------------------------------

class FakeModelServer {
public:
    using Handler = std::function<ServerReply(const ReceivedRequest&)>;

    // Until a test replaces them, the models endpoint lists one model and every chat request gets
    // a 500 error, so a test that sets no chat answer fails rather than decoding something.
    FakeModelServer() {
        onModels([](const ReceivedRequest&) { return ServerReply{200, llamaModels({"qwen2.5-3b-instruct-q4_k_m.gguf"})}; });
        onChat([](const ReceivedRequest&) { return ServerReply{500, kLlamaServerError}; });
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            // Copied before the lock so the logged request does not depend on httplib's request
            // object.
            ReceivedRequest r{req.method, req.path, req.body, req.get_header_value("Host")};
            Handler h;
            {
                std::lock_guard lk(mutex_);
                received_.push_back(r);
                // Any path other than the two endpoints gets an empty handler, which leads to the
                // 404 reply below.
                h = req.path == "/v1/models" ? models_ : req.path == "/v1/chat/completions" ? chat_ : Handler();
            }
            // Wakes waitForRequests after every logged request; the handler runs only after this,
            // outside the lock.
            cv_.notify_all();
            ServerReply reply = h ? h(r) : ServerReply{404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"};
            // A hanging reply waits only for released_, then returns without filling the response.
            if (reply.hang) {
                std::unique_lock lk(mutex_);
                cv_.wait(lk, [this] { return released_; });
                return;
            }
            if (reply.delay.count() > 0) {
                std::unique_lock lk(mutex_);
                // The predicate lets the destructor cut a delay short instead of waiting out its
                // full length.
                cv_.wait_for(lk, reply.delay, [this] { return released_; });
            }
            res.status = reply.status;
            for (const auto& [k, v] : reply.headers) res.set_header(k, v);
            res.set_content(reply.body, "application/json; charset=utf-8");
        };
        // The ".*" pattern routes every GET and POST path through serve, so unknown paths are
        // logged too.
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        server_.set_read_timeout(30, 0);
        server_.set_write_timeout(30, 0);
        // Port 0 is never used; bind_to_any_port returns the chosen port or a non-positive value
        // on failure.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the fake model server cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping before the accept loop has begun would be missed by it.
        while (!server_.is_running()) std::this_thread::yield();
    }

    // released_ is set and broadcast first so that handler threads stuck in a hang or delay
    // return; then the accept loop is stopped and its thread joined.
    ~FakeModelServer() {
        {
            std::lock_guard lk(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void onModels(Handler h) {
        std::lock_guard lk(mutex_);
        models_ = std::move(h);
    }
    void onChat(Handler h) {
        std::lock_guard lk(mutex_);
        chat_ = std::move(h);
    }
    // Every chat request answered with this reply.
    void answerChat(ServerReply reply) {
        // The reply is captured by value, so every later chat request gets this same reply until
        // another handler replaces it.
        onChat([reply](const ReceivedRequest&) { return reply; });
    }
    void answerModels(ServerReply reply) {
        onModels([reply](const ReceivedRequest&) { return reply; });
    }

    // Returns a copy, so the caller can read it while new requests keep arriving.
    std::vector<ReceivedRequest> received() const {
        std::lock_guard lk(mutex_);
        return received_;
    }
    size_t requestCount() const {
        std::lock_guard lk(mutex_);
        return received_.size();
    }
    // Filters a snapshot from received(); models requests and unknown paths are left out.
    std::vector<ReceivedRequest> chatRequests() const {
        std::vector<ReceivedRequest> out;
        for (auto& r : received())
            if (r.path == "/v1/chat/completions") out.push_back(r);
        return out;
    }
    // Waits until `count` requests have arrived.
    bool waitForRequests(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lk(mutex_);
        // Counts requests on every path, not only chat; returns false if the limit passes first.
        return cv_.wait_for(lk, limit, [&] { return received_.size() >= count; });
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Only the destructor sets this flag, and it is never cleared.
    bool released_ = false;
    Handler models_, chat_;
    std::vector<ReceivedRequest> received_;
};

}  // namespace kavio::test
