/*
 * Runs one recording to its end on the calling thread. It checks the desktop and the database,
 * takes the recorder lock, repairs segments left by a crash, and starts storage cleanup and a
 * capture engine. It then loops until an engine error, the set duration or a stop request. Engine
 * events come in on other threads through a mutex-guarded deque, and the loop forwards them to the
 * sink. Once a second the loop samples statistics for health warnings and periodic status events.
 * The result is an engine error's text, or nullopt when the run ended without one.
 */
#include "kavio/recorder/RecordingSession.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/database/DatabaseError.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/database/SQLite.h"
#include "kavio/recorder/RecorderLock.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "RecordingSession");

// The desktop as a user names it, for the messages of a failed start.
std::string desktopName() {
    // On Wayland an unset WAYLAND_DISPLAY only leaves the name empty, while on X a missing DISPLAY
    // refuses the start outright.
    if (preferredCaptureBackend() == "wayland") {
        const char* w = std::getenv("WAYLAND_DISPLAY");
        return "the Wayland display " + std::string(w ? w : "");
    }
    const char* x = std::getenv("DISPLAY");
    if (!x || !*x) throw std::runtime_error("no X display: DISPLAY is not set");
    return "X display " + std::string(x);
}

// Every picture is a row: a database that cannot be opened or written is
// refused now, naming its file, rather than picture by picture.
void openForWriting(DatabaseManager& database) {
    const auto& path = database.databasePath();
    try {
        database.open();
    } catch (const DatabaseError& e) {
        // Without a path the database error is rethrown unchanged; with one, the path is appended
        // to its message.
        if (path.empty()) throw;
        throw std::runtime_error(e.message() + " (" + path.string() + ")");
    }
    bool readOnly = false;
    try {
        // A trial write both proves that a write transaction can run and asks the connection
        // whether it is read-only.
        database.write([&](Database& db) { readOnly = db.isReadOnly(); });
    } catch (const SQLiteError& e) {
        // Only primary result code 8 becomes the read-only refusal below; every other SQLite error
        // propagates as it is.
        if (e.primaryResultCode() != 8) throw;  // SQLITE_READONLY
        readOnly = true;
    }
    if (readOnly)
        throw std::runtime_error("cannot record: the database " + path.string() +
                                 " cannot be written (read-only file or disk)");
}

}  // namespace

RecordingSession::RecordingSession(Dependencies dependencies, Settings settings)
    : deps_(std::move(dependencies)), settings_(std::move(settings)) {}

RecordingSession::~RecordingSession() = default;

std::optional<std::string> RecordingSession::run(const std::function<bool()>& stopRequested, const Sink& sink) {
    // Nothing is written before the display and the database are known good.
    const std::string desktop = desktopName();
    std::vector<CaptureDisplay> displays;
    try {
        displays = deps_.source->displays();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use " + desktop + ": " + e.what());
    }
    if (displays.empty()) throw std::runtime_error("no display found on " + desktop);
    if (deps_.historyFolder.empty()) throw std::runtime_error("no folder for the history: HOME is not set");

    // x264 asks for huge pages for its picture planes; for a recorder that
    // runs all day the 2 MB rounding costs more resident memory (16 MB with
    // two displays) than the page walks it saves at one picture in 2 s.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    // Taken before the database is opened and before crash repair, so a second recorder is refused
    // before it touches shared files. The lock is released when run returns.
    RecorderLock lock(deps_.historyFolder);
    openForWriting(deps_.database);

    auto repaired = deps_.storage.recoverIncompleteVideoChunks();
    // Only a run that changed or failed something is logged; all-zero counts stay silent.
    if (repaired.recoveredCount + repaired.deletedOrphanCount + repaired.failedCount > 0)
        kLog.info("Crash repair: %d recovered, %d removed, %d failed", repaired.recoveredCount,
                  repaired.deletedOrphanCount, repaired.failedCount);
    // Once cleanup is running, every exit must stop it; the catch around startCapture does so
    // before rethrowing.
    deps_.cleanup.start();

    auto engine = deps_.makeEngine(settings_.configuration);
    std::mutex eventsMutex;
    std::deque<ScreenCaptureEngine::Event> events;
    // The handler refers to this frame's mutex and deque, which is why the engine is reset before
    // run returns.
    engine->setEventHandler([&](const ScreenCaptureEngine::Event& e) {
        std::lock_guard lk(eventsMutex);
        events.push_back(e);
    });

    const auto started = std::chrono::steady_clock::now();
    try {
        engine->startCapture(settings_.allDisplays);
    } catch (...) {
        deps_.cleanup.stop();
        throw;
    }

    using Kind = ScreenCaptureEngine::EventKind;
    std::optional<std::string> failure;
    auto flushEvents = [&] {
        std::deque<ScreenCaptureEngine::Event> batch;
        {
            std::lock_guard lk(eventsMutex);
            // Swapping under the lock and calling the sink outside it keeps the engine's threads
            // from waiting on the sink.
            batch.swap(events);
        }
        for (const auto& e : batch) {
            // A stopped event passes on only after an error has been seen; a stopped event without
            // one is dropped.
            if (e.kind == Kind::stopped && !failure) continue;  // said once, at the end
            // A later error, in this batch or a later one, replaces the earlier text.
            if (e.kind == Kind::error) failure = e.text;
            Event out;
            out.engine = e;
            sink(out);
        }
    };
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    };

    auto lastStatus = std::chrono::steady_clock::time_point{};
    auto lastHealth = std::chrono::steady_clock::time_point{};
    CaptureHealth health;
    // The previous round's warnings are kept so that only newly begun kinds are sent.
    std::vector<CaptureHealth::Warning> warnings;
    auto status = [&](const CaptureStatistics& statistics) {
        Event out;
        out.kind = Event::Kind::status;
        out.statistics = statistics;
        out.elapsed = elapsed();
        out.warnings = warnings;
        sink(out);
    };
    for (;;) {
        // Each turn gives the main executor 200 ms, which bounds how late a failure, the duration
        // or a stop request is noticed.
        deps_.mainExecutor.runFor(std::chrono::milliseconds(200));
        flushEvents();
        const auto nowTime = std::chrono::steady_clock::now();
        // lastHealth starts at the clock's epoch, so the first turn always checks.
        if (nowTime - lastHealth >= std::chrono::seconds(1)) {
            // Problems are told as they begin, whether or not a status is sent.
            const auto statistics = engine->statistics();
            std::optional<uint64_t> free;
            try {
                // Free space that cannot be read stays unknown rather than ending the recording.
                free = deps_.storage.availableDiskSpace();
            } catch (const std::exception&) {
            }
            auto current = health.update(statistics, nowTime, free);
            for (const auto& w : current) {
                const bool known = std::any_of(warnings.begin(), warnings.end(),
                                               [&](const CaptureHealth::Warning& o) { return o.kind == w.kind; });
                // A kind present in the last round is not sent again; a kind that lapses for one
                // round and then returns is sent again.
                if (known) continue;
                Event out;
                out.kind = Event::Kind::warning;
                out.warning = w;
                sink(out);
            }
            warnings = std::move(current);
            lastHealth = nowTime;
            // A statusEvery of zero or less turns status events off. Because lastStatus also
            // starts at the epoch, the first status goes out on the first check.
            if (settings_.statusEvery.count() > 0 && nowTime - lastStatus >= settings_.statusEvery) {
                status(statistics);
                lastStatus = nowTime;
            }
        }
        if (failure) break;
        if (settings_.duration && nowTime - started >= *settings_.duration) break;
        if (stopRequested && stopRequested()) break;
    }

    // The last counts, unverified and excluded cycles included.
    if (settings_.statusEvery.count() > 0) status(engine->statistics());
    // Capture stops before cleanup. The final flush then passes on events produced by the stop,
    // and it can still record an error.
    engine->stopCapture();
    deps_.cleanup.stop();
    flushEvents();
    // Destroying the engine here ends its use of the handler's references to the locals above.
    engine.reset();
    if (!failure) {
        Event out;
        // The single closing stopped event is made here, with empty text and zero counts, only
        // when no error ended the run.
        out.engine = {Kind::stopped, {}, 0, 0};
        sink(out);
    }
    return failure;
}

}  // namespace kavio
