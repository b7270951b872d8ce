#pragma once
// One conversation-free channel to the model: every request is a single
// stateless chat completion holding one user message, the prompt followed
// by the JSON Schema of the type to generate, with the same schema as the
// request's response_format (strict). The answer is read back and checked
// field by field against the declaration.
//
// Errors of real servers become AIError here, once:
// - a context-size error (llama-server's exceed_context_size_error, texts
//   naming the context size, length or window) or a finish_reason of
//   "length" -> contextWindowExceeded;
// - nothing listening, 503 (model loading) or the model not found ->
//   assetsUnavailable;
// - anything else (a server error, no answer before the timeout, a body
//   that is not JSON, a field missing, of the wrong type or outside the
//   schema) -> generationFailed with what went wrong.
//
// Immutable after construction; requests may run side by side on any thread.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "kavio/ai/AIError.h"
#include "kavio/ai/GenerationSchema.h"
#include "kavio/ai/LoopbackEndpoint.h"

namespace kavio {

class LanguageModelSession {
public:
    LanguageModelSession(LoopbackEndpoint endpoint, std::string model, std::chrono::duration<double> timeout);

    // The validated content of the model's answer for `prompt`. Throws AIError.
    nlohmann::json respond(const std::string& prompt, const GenerationSchema& schema) const;

    // The answer as a value of a generated type T (T::generationSchema(),
    // T::fromGenerated()). Throws AIError.
    template <class T>
    T respond(const std::string& prompt) const {
        const nlohmann::json content = respond(prompt, T::generationSchema());
        try {
            return T::fromGenerated(content);
        } catch (const nlohmann::json::exception& e) {
            throw AIError::generationFailed(e.what());
        }
    }

    // The request body for a prompt (text not UTF-8 replaced).
    static std::string requestBody(const std::string& model, const std::string& prompt, const GenerationSchema& schema);
    // The user message: the prompt, then the schema it must follow.
    static std::string messageText(const std::string& prompt, const GenerationSchema& schema);

    const LoopbackEndpoint& endpoint() const { return endpoint_; }
    const std::string& model() const { return model_; }
    std::chrono::duration<double> timeout() const { return timeout_; }

private:
    LoopbackEndpoint endpoint_;
    std::string model_;
    std::chrono::duration<double> timeout_;
};

}  // namespace kavio
