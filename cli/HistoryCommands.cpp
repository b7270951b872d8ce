// kavio frames [FRAME_ID] | kavio status: the history by time and its state,
// as the web timeline shows them.
#include <memory>

#include "Command.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Error.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/web/HistoryQueries.h"

namespace kavio::cli {
namespace {

// A text field of the history's JSON as the terminal shows it (printable).
std::string text(const nlohmann::json& v) { return v.is_string() ? printable(v.get<std::string>()) : ""; }

void printFrameLine(const nlohmann::json& f) {
    std::cout << localDateTimeText(dateFromEpochSeconds(f["timestamp"].get<int64_t>())) << "  display "
              << f["displayId"].get<int64_t>() << "  " << (f["appName"].is_string() ? text(f["appName"]) : "Unknown");
    if (!text(f["windowTitle"]).empty()) std::cout << " - " << text(f["windowTitle"]);
    std::cout << "\n";
    if (!text(f["url"]).empty()) std::cout << "  " << text(f["url"]) << "\n";
    std::cout << "  frame " << f["id"].get<std::string>();
    if (f.contains("pictureAvailable") && !f["pictureAvailable"].get<bool>()) std::cout << " (picture not yet available)";
    std::cout << "\n";
}

}  // namespace

void addHistoryCommands(CLI::App& app) {
    {
        struct Args {
            std::string frameId, from, to;
            int64_t limit = 0;
            bool json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand("frames", "List the frames of a time range (default: today), or show one frame");
        cmd->add_option("FRAME_ID", args->frameId, "Show this frame: its text and its neighbours on its display");
        cmd->add_option("--from", args->from, "From WHEN (as for kavio search; default: the start of --to's day)");
        cmd->add_option("--to", args->to, "Up to WHEN (a date alone: the whole day; default: the end of --from's day)");
        cmd->add_option("--limit", args->limit, "At most N frames")->check(atLeast(1));
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            if (!args->frameId.empty()) {
                openDatabase();
                auto j = HistoryQueries(runtime()).frame(frameIdFrom(args->frameId));
                if (!j) throw usageError("no frame with id " + args->frameId);
                if (args->json) return printJson(*j);
                nlohmann::json row = (*j)["frame"];
                row["pictureAvailable"] = (*j)["pictureAvailable"];
                printFrameLine(row);
                if ((*j)["previousId"].is_string()) std::cout << "  previous " << text((*j)["previousId"]) << "\n";
                if ((*j)["nextId"].is_string()) std::cout << "  next " << text((*j)["nextId"]) << "\n";
                // Line breaks of the recognised text are kept.
                if (row["extractedText"].is_string()) {
                    std::string body = row["extractedText"].get<std::string>();
                    size_t start = 0;
                    std::cout << "\n";
                    while (start <= body.size()) {
                        size_t end = body.find('\n', start);
                        if (end == std::string::npos) end = body.size();
                        std::cout << text(body.substr(start, end - start)) << "\n";
                        start = end + 1;
                    }
                }
                return;
            }
            auto [from, to] = HistoryQueries::frameRange(args->from, args->to, "--");
            openDatabase();
            std::optional<int64_t> limit;
            if (args->limit > 0) limit = args->limit;
            auto j = HistoryQueries(runtime()).frames(from, to, limit);
            if (args->json) return printJson(j);
            for (const auto& f : j["frames"]) printFrameLine(f);
            std::cout << j["frames"].size() << " frames from " << localDateTimeText(from) << " to "
                      << localDateTimeText(to) << std::endl;
        });
    }
    {
        auto json = std::make_shared<bool>(false);
        auto* cmd = app.add_subcommand("status", "Recording state, storage per day, retention, cap and exclusions");
        cmd->add_flag("--json", *json, "Print JSON");
        cmd->callback([json] {
            openDatabase();
            auto j = HistoryQueries(runtime()).status();
            if (*json) return printJson(j);
            const auto& rec = j["recording"];
            std::cout << "Recording:  "
                      << (rec["active"].get<bool>()
                              ? "yes" + (rec["pid"].is_number() ? " (pid " + rec["pid"].dump() + ")" : std::string())
                              : std::string("no"))
                      << "\n";
            std::cout << "Service:    "
                      << (rec["service"].is_boolean() ? (rec["service"].get<bool>() ? "running" : "not running")
                                                      : "unknown (no session bus)")
                      << "\n";
            std::cout << "Frames:     " << j["frameCount"].get<int64_t>() << " in " << j["segmentCount"].get<int64_t>()
                      << " segments\n";
            const auto& st = j["storage"];
            std::cout << "Storage:    " << formatByteCount(st["usage"].get<int64_t>()) << " used, "
                      << formatByteCount(st["available"].get<int64_t>()) << " free (" << text(st["root"]) << ")\n";
            const auto& s = j["settings"];
            if (s["error"].is_string()) {
                std::cout << "Settings:   unusable: " << text(s["error"]) << "\n";
            } else {
                std::cout << "Retention:  " << (s["retentionPeriod"].is_string() ? text(s["retentionPeriod"]) : s["retentionPeriod"].dump())
                          << "\nCap:        "
                          << (s["capBytes"].get<int64_t>() > 0 ? formatByteCount(s["capBytes"].get<int64_t>())
                                                               : std::string("unlimited"))
                          << "\n";
            }
            std::cout << "Per day:\n";
            for (const auto& d : st["perDay"])
                std::cout << "  " << d["day"].get<std::string>() << "  " << formatByteCount(d["bytes"].get<int64_t>())
                          << "  " << d["segments"].get<int64_t>() << " segments\n";
            std::cout << "Excluded:   " << j["exclusions"]["apps"].size() << " applications, "
                      << j["exclusions"]["domains"].size() << " domains (kavio exclusions)" << std::endl;
        });
    }
}

}  // namespace kavio::cli
