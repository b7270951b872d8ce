#pragma once
// `kavio mcp`: a Model Context Protocol server over standard input and
// output. JSON-RPC 2.0 messages, one per line: initialize (protocol
// revisions 2025-11-25, 2025-06-18 and 2025-03-26), ping, tools/list,
// tools/call (HistoryTools), notifications/initialized and
// notifications/cancelled. Anything else gets a JSON-RPC error and the
// server reads on: text that is not JSON (-32700), a line over
// maxMessageBytes (read through without being kept, -32600), an unknown
// method (-32601), arguments a tool does not take (-32602).
//
// Tool calls run on threads of their own, so a cancellation or a ping is
// read while a call works; a cancelled call is never answered. run() and
// the destructor from one thread.

#include <cstddef>
#include <memory>
#include <string>

namespace kavio {

class Runtime;

class McpServer {
public:
    struct Options {
        size_t maxMessageBytes = 1 << 20;
        int maxCallsInFlight = 8;
        std::string version = "0.1.0";
    };

    McpServer(Runtime& runtime, Options options);
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // Serves until `inFd` ends, then waits for the calls still running
    // that were not cancelled. Returns how many cancelled calls were left
    // running (the caller may end the process without them).
    int run(int inFd, int outFd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavio
