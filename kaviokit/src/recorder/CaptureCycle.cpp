#include "recorder/CaptureCycle.h"

#include <algorithm>
#include <set>
#include <thread>

#include "kavio/capture/CaptureLog.h"
#include "kavio/capture/Redaction.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Log.h"
#include "kavio/models/VisibleWindow.h"
#include "kavio/stores/FrameStore.h"
#include "recorder/SegmentWriters.h"
#include "recorder/TextBacklog.h"

namespace kavio {
namespace {

constexpr Logger kLog(kAppSubsystem, "ScreenCaptureEngine");
using SteadyClock = std::chrono::steady_clock;

// The desktop's windows (front to back) and the application in front, read once.
struct DesktopWindows {
    std::vector<CaptureWindow> windows;
    bool listed = false;
    std::string listError;
    std::optional<RunningApplication> frontmost;

    static DesktopWindows read(ScreenCaptureSource& source) {
        DesktopWindows d;
        try {
            d.frontmost = source.frontmostApplication();
        } catch (const std::exception& e) {
            kLog.error("Frontmost application unavailable: %s", e.what());
        }
        try {
            d.windows = source.shareableContent(true, true).windows;
            d.listed = true;
        } catch (const std::exception& e) {
            d.listError = e.what();
        }
        return d;
    }
};

bool sizeKnown(const CaptureRect& r) { return r.width > 0 && r.height > 0; }

// A window is on a display where they meet; one whose size the source
// cannot tell (Wayland's foreign-toplevel list gives only its output) where
// its place is.
bool onDisplay(const CaptureRect& window, const CaptureRect& display) {
    return sizeKnown(window) ? window.intersects(display) : display.contains(window.x, window.y);
}

bool sameStack(const std::vector<CaptureWindow>& a, const std::vector<CaptureWindow>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.windowID != y.windowID || x.bounds() != y.bounds() || x.title != y.title ||
            x.owningApplication != y.owningApplication)
            return false;
    }
    return true;
}

// A window that can name a row: an ordinary application window of a size
// worth showing, not the desktop's own chrome.
bool namesRows(const CaptureWindow& w) {
    if (w.windowLayer != 0 || !w.owningApplication) return false;
    const auto& name = w.owningApplication->applicationName;
    return !name.empty() && !WindowInfoExtractor::skippedOwnerNames().count(name);
}

// Whether some part of window `i` on `display` is under no window in front of it.
bool showsOn(const std::vector<CaptureWindow>& frontToBack, size_t i, const CaptureRect& display) {
    const auto& own = frontToBack[i].bounds();
    const CaptureRect clip{std::max(own.x, display.x), std::max(own.y, display.y), 0, 0};
    std::vector<CaptureRect> parts;
    const int right = std::min(own.x + own.width, display.x + display.width);
    const int bottom = std::min(own.y + own.height, display.y + display.height);
    if (right <= clip.x || bottom <= clip.y) return false;
    parts.push_back({clip.x, clip.y, right - clip.x, bottom - clip.y});
    for (size_t j = 0; j < i && !parts.empty(); ++j) {
        std::vector<CaptureRect> left;
        for (const auto& p : parts)
            for (const auto& q : subtract(p, frontToBack[j].bounds())) left.push_back(q);
        parts = std::move(left);
    }
    return !parts.empty();
}

std::string names(const std::set<std::string>& s) {
    std::string out;
    for (const auto& n : s) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Every window of the cycle with its verdict.
struct CaptureCycle::Judged {
    std::vector<CaptureWindow> windows;  // the later list, front to back
    std::vector<WindowAdmission::Verdict> verdicts;
    std::optional<RunningApplication> frontmost;
    // The stack changed between the two reads: the refused windows of the
    // earlier list too, painted whole.
    bool stable = true;
    std::vector<CaptureRect> earlierRefused;
    // Refused windows whose size cannot be told: the display they are on
    // cannot be judged; one on no display leaves none to judge.
    std::vector<CaptureRect> refusedUnsized;
    bool refusedSomewhereUnknown = false;
    std::set<std::string> refusedNames;
    bool anyUnverified = false;
};

struct CaptureCycle::DisplayPlan {
    bool store = false;
    bool allRefused = false;
    std::vector<CaptureRect> paint;
    // The row's names: the display's frontmost admitted window.
    std::optional<std::string> appName, title, url;
    // That window, for recognition to tell a window switch.
    std::optional<std::string> frontWindow;
    std::vector<VisibleWindow> visible;
};

CaptureCycle::CaptureCycle(Parts parts, Listener listener, Options options)
    : parts_(parts),
      listener_(std::move(listener)),
      options_(options),
      discovery_(parts.source),
      storageFailures_(options.storageFailureLimit) {}

void CaptureCycle::reset() {
    excluded_ = 0;
    unverified_ = 0;
    redacted_ = 0;
    unjudged_ = 0;
    storageFailures_.reset();
    duplicates_.reset();
    painted_.clear();
}

std::vector<DisplayStreams::Picture> CaptureCycle::freshPictures(SteadyClock::time_point listedAt) {
    const auto deadline = listedAt + options_.pictureWait;
    for (;;) {
        auto pictures = parts_.streams.latestPictures();
        const auto now = SteadyClock::now();
        // A picture shows the screen after the list was read when its stream
        // said so since, or, for a stream that says nothing while nothing
        // changes, once any change before the read would have arrived.
        auto fresh = [&](const DisplayStreams::Picture& p) {
            return p.confirmedAt >= listedAt || (!p.reportsUnchanged && now >= listedAt + options_.streamLatency);
        };
        const bool all = std::all_of(pictures.begin(), pictures.end(), fresh);
        if (all || now >= deadline) {
            std::vector<DisplayStreams::Picture> out;
            for (auto& p : pictures) {
                if (fresh(p)) out.push_back(std::move(p));
                else kLog.debug("Display %u: no picture after the window list in time; left out this cycle",
                                p.displayId);
            }
            if (out.size() < pictures.size()) ++unjudged_;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CaptureCycle::run() {
    const auto listedAt = SteadyClock::now();
    const auto before = DesktopWindows::read(parts_.source);
    if (!before.listed) {
        // Nothing can be judged without the windows: nothing is stored.
        if (++unjudged_ % 10 == 1) kLog.error("Window list unavailable, nothing stored: %s", before.listError.c_str());
        return;
    }
    auto pictures = freshPictures(listedAt);
    if (pictures.empty()) return;
    // A lock or a pause that came meanwhile: what the pictures show is not kept.
    if (listener_.running && !listener_.running()) return;
    const Date captureTime = now();
    auto after = DesktopWindows::read(parts_.source);
    if (!after.listed) {
        if (++unjudged_ % 10 == 1) kLog.error("Window list unavailable, nothing stored: %s", after.listError.c_str());
        return;
    }

    // Each window judged as if it were in front; the same window twice in
    // a cycle is judged once.
    Judged judged;
    std::map<std::tuple<std::optional<std::string>, int32_t, std::optional<std::string>>, WindowAdmission::Verdict>
        verdicts;
    auto verdictOf = [&](const CaptureWindow& w) -> const WindowAdmission::Verdict& {
        const auto* app = w.owningApplication ? &*w.owningApplication : nullptr;
        auto key = std::make_tuple(app ? app->applicationId : std::nullopt, app ? app->processID : 0, w.title);
        auto it = verdicts.find(key);
        if (it == verdicts.end()) {
            WindowAdmission::Verdict v;
            if (app) v = parts_.admission.check(app->applicationId, app->processID, w.title);
            it = verdicts.emplace(std::move(key), std::move(v)).first;
        }
        return it->second;
    };
    auto noteRefused = [&](const CaptureWindow& w, const WindowAdmission::Verdict& v) {
        judged.refusedNames.insert(w.owningApplication ? w.owningApplication->applicationName : "unknown");
        if (v.kind == WindowAdmission::Verdict::Kind::unverified) judged.anyUnverified = true;
        if (!sizeKnown(w.bounds())) judged.refusedUnsized.push_back(w.bounds());
    };
    judged.stable = sameStack(before.windows, after.windows);
    judged.frontmost = after.frontmost;
    judged.windows = std::move(after.windows);
    for (const auto& w : judged.windows) {
        judged.verdicts.push_back(verdictOf(w));
        if (!judged.verdicts.back().admitted()) noteRefused(w, judged.verdicts.back());
    }
    if (!judged.stable)
        for (const auto& w : before.windows) {
            const auto& v = verdictOf(w);
            if (v.admitted()) continue;
            noteRefused(w, v);
            judged.earlierRefused.push_back(w.bounds());
        }

    for (const auto& r : judged.refusedUnsized)
        if (std::none_of(pictures.begin(), pictures.end(),
                         [&](const DisplayStreams::Picture& p) { return onDisplay(r, p.display.frame); }))
            judged.refusedSomewhereUnknown = true;

    bool anyStored = false, anyAllRefused = false, anyPainted = false;
    for (const auto& picture : pictures) {
        auto p = plan(picture, judged);
        anyAllRefused |= p.allRefused;
        anyPainted |= !p.paint.empty() && p.store;
        if (!p.store) continue;
        anyStored = true;
        store(picture, p, captureTime);
    }
    if (anyPainted && ++redacted_ % 10 == 1)
        kLog.info("Painting over windows that are not stored: %s", names(judged.refusedNames).c_str());
    if (!anyStored && anyAllRefused) {
        if (judged.anyUnverified) {
            if (++unverified_ % 10 == 1)
                kLog.info("Skipping capture (unverified browser window): %s", names(judged.refusedNames).c_str());
        } else if (++excluded_ % 10 == 1) {
            kLog.info("Skipping capture (excluded): %s", names(judged.refusedNames).c_str());
        }
    }
}

CaptureCycle::DisplayPlan CaptureCycle::plan(const DisplayStreams::Picture& picture, const Judged& judged) const {
    DisplayPlan p;
    const CaptureRect& display = picture.display.frame;
    const bool unsizedHere = std::any_of(judged.refusedUnsized.begin(), judged.refusedUnsized.end(),
                                         [&](const CaptureRect& r) { return onDisplay(r, display); });
    if (judged.refusedSomewhereUnknown || unsizedHere) {
        p.allRefused = true;  // a refused window may be anywhere on it: nothing is stored
        return p;
    }
    std::vector<JudgedWindow> list;
    for (size_t i = 0; i < judged.windows.size(); ++i)
        list.push_back({judged.windows[i].bounds(), judged.verdicts[i].admitted()});
    for (const auto& r : judged.earlierRefused) list.push_back({r, false});
    p.paint = refusedAreas(list, display, judged.stable);

    // The admitted windows this display shows (some part not under a
    // window in front), front to back.
    std::set<uint32_t> shown;
    for (size_t i = 0; i < judged.windows.size(); ++i) {
        const auto& w = judged.windows[i];
        if (!judged.verdicts[i].admitted() || !onDisplay(w.bounds(), display)) continue;
        if (sizeKnown(w.bounds()) && !showsOn(judged.windows, i, display)) continue;
        shown.insert(w.windowID);
        if (p.frontWindow || !namesRows(w)) continue;
        p.frontWindow = "window " + std::to_string(w.windowID);
        p.appName = w.owningApplication->applicationName;
        if (w.title && !w.title->empty()) p.title = w.title;
        p.url = judged.verdicts[i].url;
    }
    if (shown.empty() && !p.paint.empty()) {
        p.allRefused = true;
        return p;
    }
    for (auto& v : discovery_.capturableIn(judged.windows, judged.frontmost)) {
        if (!shown.count(v.windowId)) continue;
        VisibleWindow out;
        out.windowId = v.windowId;
        out.frame = VisibleWindow::WindowRect::from(v.frame.x, v.frame.y, v.frame.width, v.frame.height);
        out.appName = v.appName;
        out.applicationId = v.applicationId;
        out.windowTitle = v.title;
        out.isFrontmost = v.isFrontmost;
        p.visible.push_back(std::move(out));
    }
    p.store = true;
    return p;
}

void CaptureCycle::store(const DisplayStreams::Picture& picture, const DisplayPlan& plan, Date captureTime) {
    const uint32_t displayId = picture.displayId;
    PixelBuffer& buffer = *picture.buffer;
    if (!plan.paint.empty()) {
        // Painted before anything else sees it; a picture painted the same
        // way before keeps its serial, so a still screen stays cheap.
        auto& last = painted_[displayId];
        if (last.first != buffer.serial() || last.second != plan.paint) {
            paintOver(buffer, plan.paint);
            last = {buffer.serial(), plan.paint};
        }
    }
    auto encoder = parts_.writers.of(displayId);
    if (!encoder) {
        kLog.info("No video encoder for display %u", displayId);
        return;
    }
    VideoEncoder::AppendedFrame appended;
    try {
        appended = encoder->append(buffer, captureTime);
    } catch (const std::exception& e) {
        kLog.error("Video encoding failed for display %u: %s", displayId, e.what());
        lost(std::string("video: ") + e.what());
        return;
    }
    // Every picture goes into the video; only new ones get a row.
    if (!duplicates_.shouldCapture(buffer, displayId)) return;

    Frame frame = Frame::make(makeUUID(), appended.chunkId, appended.offsetMs, captureTime, plan.appName,
                              plan.title, plan.url, displayId, buffer.width(), buffer.height(), std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, false, Frame::encodeVisibleWindows(plan.visible));
    try {
        parts_.frames.insertAwaitingText(frame);
    } catch (const std::exception& e) {
        kLog.error("Frame storage failed for display %u: %s", displayId, e.what());
        lost(std::string("database: ") + e.what());
        if (listener_.rowFailed) listener_.rowFailed(e.what());
        return;
    }
    storageFailures_.stored();
    // A copy: the stream's few buffers must go back to it at once.
    // What changed since the picture recognised before, where the
    // stream can tell, goes with it (the history, not the buffer).
    parts_.backlog.submit(frame.id, displayId, Image::fromPixelBuffer(buffer), plan.frontWindow,
                          {buffer.serial(), buffer.changeHistory()});
    if (listener_.stored) listener_.stored(frame);
}

void CaptureCycle::lost(const std::string& why) {
    if (auto stop = storageFailures_.failed(why))
        if (listener_.mustStop) listener_.mustStop(*stop);
}

}  // namespace kavio
