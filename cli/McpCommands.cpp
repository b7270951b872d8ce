// kavio mcp: the history for AI agents, over the Model Context Protocol.
#include <unistd.h>

#include "Command.h"
#include "kavio/mcp/McpServer.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::cli {

void addMcpCommands(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "mcp", "Serve the history read-only to an AI agent (Model Context Protocol on standard input and output)");
    cmd->callback([] {
        openDatabase();
        McpServer server(runtime(), {});
        const int leftRunning = server.run(STDIN_FILENO, STDOUT_FILENO);
        // Cancelled calls may still wait on a model server; their answers
        // are never sent, so the process need not wait for them.
        if (leftRunning > 0) ::_exit(0);
    });
}

}  // namespace kavio::cli
