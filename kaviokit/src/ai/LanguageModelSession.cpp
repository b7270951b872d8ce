/*
 * Sends one structured-output request to an OpenAI-style chat-completions server on this machine
 * and returns the model's answer as JSON that has been checked against a GenerationSchema. respond
 * builds the body with requestBody, posts it through ModelServerClient and maps transport failures
 * and non-2xx statuses to AIError kinds. It then extracts and parses the first choice's message
 * content with contentOf and validates it, turning a schema Mismatch into generationFailed. Answer
 * text from the server goes to the debug log through excerpt, while error messages describe what
 * was wrong.
 */
#include "kavio/ai/LanguageModelSession.h"

#include <algorithm>
#include <cctype>

#include "ai/ModelServerClient.h"
#include "ai/PromptText.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "LanguageModelSession");
// Bounds only the connect step; the session's own timeout bounds the whole exchange, and
// connecting is cut off at whichever deadline comes first.
constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Adds "..." when the text exceeds 200 bytes.
std::string excerpt(const std::string& s) { return prompt::firstCodePoints(s, 200) + (s.size() > 200 ? "..." : ""); }

// The error text of a server's error body: OpenAI-style {"error": {"message",
// "type", "code"}} (llama-server, Ollama, LocalAI), {"error": "text"} or
// {"message": ..., "type": ...} at the top (vLLM).
struct ServerError {
    std::string message;
    // Holds the "type" and "code" strings joined, each followed by a space.
    std::string type;  // with the code, when the server gives one
};

// A body that is not a JSON object gives an excerpt of itself as the message. A string "error" is
// the message itself. An object "error" is searched for message, type and code, and otherwise the
// top level is searched. For example, type "invalid_request_error" with code
// "context_length_exceeded" gives the type text "invalid_request_error context_length_exceeded ".
ServerError readServerError(const std::string& body) {
    ServerError e;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        e.message = excerpt(body);
        return e;
    }
    const nlohmann::json* holder = &j;
    if (auto it = j.find("error"); it != j.end()) {
        if (it->is_string()) {
            e.message = it->get<std::string>();
            return e;
        }
        if (it->is_object()) holder = &*it;
    }
    if (auto m = holder->find("message"); m != holder->end() && m->is_string()) e.message = m->get<std::string>();
    for (const char* key : {"type", "code"})
        if (auto t = holder->find(key); t != holder->end() && t->is_string()) e.type += t->get<std::string>() + " ";
    // Falls back to the body excerpt when no message string was found.
    if (e.message.empty()) e.message = excerpt(body);
    return e;
}

// Matches case-insensitively over both message and type, so a marker found only in the code still
// counts.
bool namesContextLimit(const ServerError& e) {
    const std::string all = lower(e.message + " " + e.type);
    for (const char* marker : {"exceed_context_size", "context_length_exceeded", "context size", "context length",
                               "context window", "context_window"})
        if (all.find(marker) != std::string::npos) return true;
    return false;
}

// Needs "model" together with "not found" or "does not exist" in the message; the type is not
// consulted.
bool namesMissingModel(const ServerError& e) {
    const std::string m = lower(e.message);
    return m.find("model") != std::string::npos &&
           (m.find("not found") != std::string::npos || m.find("does not exist") != std::string::npos);
}

// The order matters. A 3xx is reported with its Location first. A context-limit message wins over
// any status, so a 503 naming the context still gives contextWindowExceeded. Any 503 counts as
// assets unavailable, a 404 counts only when it names a missing model, and everything else becomes
// generationFailed with the status and message.
AIError errorOfStatus(const LoopbackEndpoint& endpoint, const HttpAnswer& answer) {
    if (answer.status >= 300 && answer.status < 400)
        return AIError::generationFailed("the server at " + endpoint.url() + " redirects to \"" + answer.location +
                                         "\"; redirects are not followed, so nothing leaves this machine");
    const ServerError e = readServerError(answer.body);
    if (namesContextLimit(e)) return AIError::contextWindowExceeded();
    if (answer.status == 503) return AIError::assetsUnavailable();
    if (answer.status == 404 && namesMissingModel(e)) return AIError::assetsUnavailable();
    return AIError::generationFailed("the server answered " + std::to_string(answer.status) + ": " + e.message);
}

// What the model wrote may repeat the screen text of the prompt: errors say
// what was wrong with an answer, never what it said; the answer itself goes
// to the debug log only.
AIError unusable(const std::string& what, const std::string& answer) {
    kLog.debug("%s: %s", what.c_str(), excerpt(answer).c_str());
    return AIError::generationFailed(what);
}

nlohmann::json contentOf(const LoopbackEndpoint& endpoint, const HttpAnswer& answer) {
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw unusable("the server's answer is not a JSON object", answer.body);
    // An error object inside a 2xx answer goes through the same classification as status 500,
    // which none of the 3xx, 503 or 404 branches match.
    if (body.contains("error")) throw errorOfStatus(endpoint, {500, answer.body, {}});
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw unusable("the server's answer has no choices", answer.body);
    const auto& choice = (*choices)[0];
    // A cut-off output ("length") is reported as exceeding the context before the content is
    // looked at.
    if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string() && *f == "length")
        throw AIError::contextWindowExceeded();
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object())
        throw unusable("the server's answer has no message", answer.body);
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) {
        // The refusal text itself reaches only the debug log; the error says only that the model
        // refused.
        if (auto r = message->find("refusal"); r != message->end() && r->is_string())
            throw unusable("the model refused to answer", r->get<std::string>());
        throw unusable("the model's answer has no text content", answer.body);
    }
    const std::string& text = content->get_ref<const std::string&>();
    // The content is itself JSON text and is parsed a second time; parsing without exceptions
    // yields a discarded value on bad input.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw unusable("the model's answer is not JSON", text);
    return parsed;
}

}  // namespace

LanguageModelSession::LanguageModelSession(LoopbackEndpoint endpoint, std::string model,
                                           std::chrono::duration<double> timeout)
    : endpoint_(std::move(endpoint)), model_(std::move(model)), timeout_(timeout) {}

// Puts the schema in the user message as well as in response_format.
std::string LanguageModelSession::messageText(const std::string& prompt, const GenerationSchema& schema) {
    return prompt + "\n\nRespond with one JSON object that follows this JSON Schema:\n" + schema.jsonSchema().dump();
}

std::string LanguageModelSession::requestBody(const std::string& model, const std::string& prompt,
                                              const GenerationSchema& schema) {
    using J = nlohmann::ordered_json;
    // Names the format after the schema's typeName and asks for strict checking and a single
    // non-streamed answer.
    J body = {
        {"model", model},
        {"messages", J::array({J{{"role", "user"}, {"content", messageText(prompt, schema)}}})},
        {"response_format",
         J{{"type", "json_schema"},
           {"json_schema", J{{"name", schema.typeName()}, {"strict", true}, {"schema", schema.jsonSchema()}}}}},
        {"stream", false},
    };
    // Invalid UTF-8, for example in the model name, is replaced with U+FFFD instead of making dump
    // throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json LanguageModelSession::respond(const std::string& promptText, const GenerationSchema& schema) const {
    const std::string body = requestBody(model_, prompt::validUTF8(promptText), schema);
    // Each call builds its own client, so nothing is kept between calls.
    ModelServerClient client(endpoint_, kConnectTimeout, timeout_);
    HttpOutcome outcome = client.postJson("/v1/chat/completions", body);
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
        kLog.error("%s", failure->message.c_str());  // the endpoint and what went wrong, never content
        // untrusted means another user's socket or listener and becomes serverOfAnotherUser.
        // refused becomes assets unavailable. Timeouts and all other failures become
        // generationFailed with the client's message.
        if (failure->kind == HttpFailure::Kind::untrusted)
            throw AIError::notAvailable(AIError::UnavailabilityReason::serverOfAnotherUser);
        if (failure->kind == HttpFailure::Kind::refused) throw AIError::assetsUnavailable();
        throw AIError::generationFailed(failure->message);
    }
    const auto& answer = std::get<HttpAnswer>(outcome);
    if (answer.status < 200 || answer.status >= 300) {
        // The error log gets only the URL and status; the body excerpt goes to the debug log.
        AIError e = errorOfStatus(endpoint_, answer);
        kLog.error("%s answered %d", endpoint_.url().c_str(), answer.status);
        kLog.debug("%s answered %d: %s", endpoint_.url().c_str(), answer.status, excerpt(answer.body).c_str());
        throw e;
    }
    nlohmann::json content = contentOf(endpoint_, answer);
    try {
        schema.validate(content);
    } catch (const GenerationSchema::Mismatch& m) {
        // Schema mismatches surface as generationFailed carrying the mismatch message.
        throw AIError::generationFailed(m.what());
    }
    return content;
}

}  // namespace kavio
