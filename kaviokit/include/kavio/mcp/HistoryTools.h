#pragma once
// The read-only tools an AI agent may call on the history through the Model
// Context Protocol: search_screen_history, get_frame_text, get_frame_image,
// list_activity and summarize_period. Each has a JSON Schema for its
// arguments and one for its structured result; answers are bounded in size
// (pages, cut text, pictures fitted), and text read off the screen is
// labelled as data, never as instructions.
//
// Nothing excluded is returned: frames and window stills of applications
// and domains excluded now (even after they were recorded), and frames
// where such a window showed, are left out as if they did not exist; rows
// deleted by retention or the cap are gone from the database. Nothing is
// written to the history.
//
// Thread-safe: calls may run side by side on one Runtime whose database is
// open.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio {

class Runtime;

// Arguments a tool does not take: the caller answers with a JSON-RPC
// "invalid params" error carrying this message.
class ToolArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class HistoryTools {
public:
    // Largest answers, so that no call can flood an agent's context.
    static constexpr int kMaxSearchResults = 50;
    static constexpr size_t kExcerptBytes = 400;
    static constexpr int64_t kMaxTextChars = 100000;
    static constexpr int kMaxImageSide = 4096;
    static constexpr size_t kMaxImageBytes = 8 << 20;
    static constexpr int kMaxActivityDays = 31;
    static constexpr size_t kMaxActivityLines = 50;

    explicit HistoryTools(Runtime& runtime);
    ~HistoryTools();

    // tools/list's "tools": name, title, description, inputSchema, outputSchema.
    nlohmann::json list() const;
    // A tools/call result: {"content", "structuredContent"} or, when the
    // tool ran and failed (no such frame, no language model), {"content",
    // "isError": true}. Throws ToolArgumentError for an unknown tool or
    // arguments its schema refuses. `cancelled` is looked at between steps.
    nlohmann::json call(const std::string& name, const nlohmann::json& arguments, const std::atomic<bool>& cancelled);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavio
