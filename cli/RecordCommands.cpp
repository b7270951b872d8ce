// kavio record: the foreground recorder.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Command.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/common/ByteCount.h"
#include "kavio/recorder/CaptureHealth.h"
#include "kavio/recorder/RecordingSession.h"
#include "kavio/recorder/ScreenCaptureEngine.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::cli {
namespace {

// "90s", "10m", "2h" or plain seconds.
std::chrono::milliseconds parseDuration(const std::string& text) {
    // Parses the number from the front of the text with strtod and keeps whatever follows as the
    // unit, so "90s" gives 90 and "s", and "2.5h" gives 2.5 and "h".
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    std::string unit = end ? std::string(end) : std::string();
    double factor = 0;
    // A bare number counts as seconds; any other suffix, including one with a space before the
    // unit such as "5 m", leaves the factor at 0 and is rejected below.
    if (unit.empty() || unit == "s") factor = 1;
    else if (unit == "m") factor = 60;
    else if (unit == "h") factor = 3600;
    // Rejects text with no leading number ("abc" leaves end at the start), an unknown unit,
    // infinity or NaN, and zero or negative durations.
    if (end == text.c_str() || factor == 0 || !std::isfinite(value) || value <= 0)
        throw usageError("--for takes a duration such as 90s, 10m or 2h, not \"" + text + "\"");
    // Converts to milliseconds and truncates toward zero: "1.5m" gives 1.5 × 60 × 1000 = 90000 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(value * factor * 1000));
}

std::string formatElapsed(std::chrono::seconds s) {
    long total = static_cast<long>(s.count());
    char buf[32];
    // Hours are not wrapped at 24, so 3725 s prints "1:02:05" and 360000 s prints "100:00:00".
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
    return buf;
}

// Stopped takes precedence over paused, and pause reasons are joined with ", ", so reasons "a" and
// "b" give "paused (a, b)".
std::string stateText(const ScreenCaptureEngine::Statistics& s) {
    if (!s.isCapturing) return "stopped";
    if (!s.isPaused) return "recording";
    std::string reasons;
    for (const auto& r : s.pauseReasons) reasons += (reasons.empty() ? "" : ", ") + r;
    return reasons.empty() ? "paused" : "paused (" + reasons + ")";
}

using Warnings = std::vector<CaptureHealth::Warning>;

// Makes one JSON status object per call. The state is the same three-way choice as stateText, but
// the reasons go in their own field, and "warnings" holds only the warning texts and is left out
// when there are none.
nlohmann::json statusJson(const ScreenCaptureEngine::Statistics& s, std::chrono::seconds elapsed,
                          const Warnings& warnings) {
    nlohmann::json j;
    j["event"] = "status";
    j["elapsedSeconds"] = elapsed.count();
    j["displays"] = s.displays;
    j["framesStored"] = s.captureCount;
    j["duplicatesSkipped"] = s.duplicatesSkipped;
    j["cyclesExcluded"] = s.excludedCycles;
    j["cyclesUnverified"] = s.unverifiedCycles;
    j["cyclesRedacted"] = s.redactedCycles;
    j["cyclesUnjudged"] = s.unjudgedCycles;
    j["cyclesBusy"] = s.busyCycles;
    j["recognitionBacklog"] = s.recognitionBacklog;
    j["recognitionFailures"] = s.recognitionFailures;
    j["recognizedWhole"] = s.recognizedWhole;
    j["recognizedInPart"] = s.recognizedInPart;
    j["recognizedShare"] = s.recognizedShare;
    j["bytesWritten"] = s.bytesWritten;
    j["storageFailures"] = s.storageFailures;
    j["intervalSeconds"] = s.interval;
    j["state"] = !s.isCapturing ? "stopped" : s.isPaused ? "paused" : "recording";
    j["pauseReasons"] = s.pauseReasons;
    if (!warnings.empty()) {
        auto& list = j["warnings"] = nlohmann::json::array();
        for (const auto& w : warnings) list.push_back(w.text);
    }
    return j;
}

std::string statusLine(const ScreenCaptureEngine::Statistics& s, std::chrono::seconds elapsed,
                       const Warnings& warnings) {
    // Only the first warning's kind is shown, with a count of the rest, so three warnings give "
    // warning: " plus the first kind and " (+2)".
    std::string warning;
    if (!warnings.empty())
        warning = "  warning: " + warnings.front().kind +
                  (warnings.size() > 1 ? " (+" + std::to_string(warnings.size() - 1) + ")" : std::string());
    // Unverified and painted-over counts appear only when nonzero, and a negative recognition
    // backlog is shown as 0.
    return formatElapsed(elapsed) + "  " + std::to_string(s.displays.size()) + " display(s)  " +
           std::to_string(s.captureCount) + " frames  " + std::to_string(s.duplicatesSkipped) + " duplicates  " +
           std::to_string(s.excludedCycles) + " excluded  " +
           (s.unverifiedCycles ? std::to_string(s.unverifiedCycles) + " unverified  " : std::string()) +
           (s.redactedCycles ? std::to_string(s.redactedCycles) + " painted over  " : std::string()) +
           std::to_string(std::max<int64_t>(0, s.recognitionBacklog)) + " to recognise  " + formatByteCount(s.bytesWritten) + "  " +
           stateText(s) + warning;
}

// Writes the recorder's output in one of three ways: a JSON line per event in JSON mode, plain
// lines under a live, redrawn status line on a terminal, or plain lines alone otherwise, where
// status calls print nothing.
class Printer {
public:
    Printer(bool json, bool terminal) : json_(json), terminal_(terminal) {}

    void event(const ScreenCaptureEngine::Event& e) {
        using K = ScreenCaptureEngine::EventKind;
        // Segment sizes are summed before the stopped check, so the closing line counts every
        // segment, including those finished during shutdown.
        if (e.kind == K::segment) segmentBytes_ += e.bytes;
        // The last status was read before the recorder stopped and its
        // segments were finished: the line that stays says what came of it.
        if (e.kind == K::stopped && last_) {
            // last_ is set only in terminal text mode, so this rewrite happens only there; the
            // stored status is marked stopped and its byte count replaced by the segment total.
            last_->isCapturing = false;
            last_->bytesWritten = segmentBytes_;
            status_ = statusLine(*last_, lastElapsed_, lastWarnings_);
        }
        if (json_) {
            nlohmann::json j;
            j["event"] = ScreenCaptureEngine::text(e.kind);
            j["time"] = epochSeconds(now());
            switch (e.kind) {
                // A started event carries the display count as text; atoi turns it into a JSON
                // number, giving 0 if the text is not numeric.
                case K::started: j["displays"] = std::atoi(e.text.c_str()); break;
                case K::paused: j["reason"] = e.text; break;
                case K::segment:
                    j["chunkId"] = e.text;
                    j["frames"] = e.frames;
                    j["bytes"] = e.bytes;
                    break;
                case K::error: j["message"] = e.text; break;
                default: break;
            }
            // Produces compact output with non-ASCII characters left as they are; the replace
            // handler swaps invalid UTF-8 for U+FFFD instead of letting dump throw.
            line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return;
        }
        std::string text;
        switch (e.kind) {
            case K::started: text = "recording " + e.text + " display(s)"; break;
            case K::paused: text = "paused: " + e.text; break;
            case K::resumed: text = "resumed"; break;
            case K::segment:
                text = "segment finished: " + std::to_string(e.frames) + " pictures, " + formatByteCount(e.bytes);
                break;
            case K::stopped: text = "stopped"; break;
            case K::error: text = "error: " + e.text; break;
        }
        line(text);
    }

    // A warning that has just begun to hold.
    void warning(const CaptureHealth::Warning& w) {
        if (json_) {
            nlohmann::json j{{"event", "warning"}, {"time", epochSeconds(now())}, {"kind", w.kind}, {"message", w.text}};
            line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return;
        }
        line("warning: " + w.text);
    }

    void status(const ScreenCaptureEngine::Statistics& s, std::chrono::seconds elapsed, const Warnings& warnings) {
        if (json_) {
            line(statusJson(s, elapsed, warnings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else if (terminal_) {
            // These values are kept so that a later stopped event can redraw the final line from
            // them.
            last_ = s;
            lastElapsed_ = elapsed;
            lastWarnings_ = warnings;
            status_ = statusLine(s, elapsed, warnings);
            // The carriage return and ESC [K erase the current line, and no newline follows, so
            // the next status overwrites this one in place.
            std::fputs(("\r\033[K" + status_).c_str(), stdout);
            std::fflush(stdout);
        }
    }

    void finish() {
        // Ends the live status line with a newline so that later output, such as a failure
        // message, starts on a line of its own; nothing is added if no status was drawn.
        if (terminal_ && !json_ && !status_.empty()) std::fputs("\n", stdout);
        std::fflush(stdout);
    }

private:
    void line(const std::string& text) {
        if (terminal_ && !json_) {
            // An event line replaces the status line, and then the status is redrawn below it so
            // it stays the last line on screen.
            std::fputs(("\r\033[K" + text + "\n" + status_).c_str(), stdout);
        } else {
            std::fputs((text + "\n").c_str(), stdout);
        }
        std::fflush(stdout);
    }

    bool json_;
    bool terminal_;
    std::string status_;
    std::optional<ScreenCaptureEngine::Statistics> last_;
    std::chrono::seconds lastElapsed_{0};
    Warnings lastWarnings_;
    int64_t segmentBytes_ = 0;  // every finished segment's size, as the statistics count them
};

struct RecordArgs {
    // These defaults match the help text: a 2 s interval, all displays, H.264, and no time limit.
    double interval = 2.0;
    bool mainDisplay = false;
    std::string codec = "h264";
    std::optional<std::string> duration;
    bool json = false;
};

int record(const RecordArgs& args) {
    // All arguments are checked before signals are blocked or a session is created, so a usage
    // error starts nothing.
    auto codec = videoCodecFromString(args.codec);
    if (!codec) throw usageError("--codec must be h264 or hevc");
    std::optional<std::chrono::milliseconds> limit;
    if (args.duration) limit = parseDuration(*args.duration);
    // The range the help promises; the library would clamp silently.
    if (!(args.interval >= 1.0 && args.interval <= 60.0)) {
        char given[32];
        std::snprintf(given, sizeof given, "%g", args.interval);
        throw usageError(std::string("--interval must be between 1 and 60 seconds, not ") + given);
    }

    // Signals are taken by the session's loop; blocked before any thread
    // starts so every thread inherits the mask.
    const sigset_t stopSignals = blockStopSignals();
    // Only exactly 1 from isatty counts as a terminal, and that choice selects the live status
    // line and the status period below.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    Printer printer(args.json, terminal);

    RecordingSession::Settings settings;
    settings.configuration = CaptureConfiguration(args.interval);
    settings.configuration.videoCodec = *codec;
    settings.allDisplays = !args.mainDisplay;
    settings.duration = limit;
    // A status comes every 10 s in JSON mode and every second on a terminal; otherwise the period
    // is 0, where Printer::status would print nothing anyway.
    settings.statusEvery = args.json ? std::chrono::seconds(10)
                                     : terminal ? std::chrono::seconds(1) : std::chrono::seconds(0);
    RecordingSession session(runtime().recordingSessionDependencies(), settings);
    using Kind = RecordingSession::Event::Kind;
    auto failure = session.run(
        [&] {
            // Polls without waiting: if a blocked stop signal is pending, sigtimedwait consumes it
            // and returns its number; otherwise it returns -1.
            timespec zero{0, 0};
            return sigtimedwait(&stopSignals, nullptr, &zero) > 0;
        },
        [&](const RecordingSession::Event& e) {
            switch (e.kind) {
                case Kind::engine: printer.event(e.engine); break;
                case Kind::warning: printer.warning(e.warning); break;
                case Kind::status: printer.status(e.statistics, e.elapsed, e.warnings); break;
            }
        });
    // Closes the status line before any error goes to standard error, so the message does not run
    // on from the live line.
    printer.finish();
    // A failure reported by the session is printed to standard error and gives exit status 1;
    // success gives 0.
    if (failure) {
        std::cerr << "kavio: " << *failure << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

void addRecordCommands(CLI::App& app) {
    // The arguments live in a shared_ptr captured by the callback, because CLI11 writes the parsed
    // values into them after this function returns.
    auto args = std::make_shared<RecordArgs>();
    auto* cmd = app.add_subcommand("record", "Record the screen until Ctrl-C, SIGTERM or --for");
    cmd->add_option("--interval", args->interval, "Seconds between pictures (1-60, default 2)");
    cmd->add_flag("--main-display", args->mainDisplay, "Record only the main display");
    cmd->add_option("--codec", args->codec, "Video codec: h264 (default) or hevc");
    cmd->add_option("--for", args->duration, "Stop after this long (90s, 10m, 2h)");
    cmd->add_flag("--json", args->json, "One JSON object per line per event, and a status every 10 s");
    cmd->footer("Example: kavio record --for 10m");
    cmd->callback([args] {
        int status = record(*args);
        // A nonzero status is thrown as ExitStatus, the same way the service commands report their
        // exit codes.
        if (status != 0) throw ExitStatus{status};
    });
}

}  // namespace kavio::cli
