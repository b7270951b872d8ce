/*
 * Runs one capture stream for one monitor on a background thread that has its own X connection.
 * startCapture opens the connection, checks the pixel format, finds the configured monitor again
 * by ID, builds the FrameGrabber, subscribes to DAMAGE, XFixes cursor and RandR events, and then
 * starts run(). On each interval run() drains the pending events and decides whether the monitor's
 * picture is dirty. It then hands either a grabbed frame or an idle sample to deliver(), which
 * passes it to every registered output. stopCapture, the destructor and the thread share mutex_,
 * stopRequested_ and the live_ flag, and finish() ends the stream on an error and tells the
 * delegate.
 */
#include "backends/x11/X11Stream.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/Log.h"

namespace kavio::x11 {

namespace {

constexpr Logger kLog(kKitSubsystem, "X11Stream");

// How far around a monitor the pointer still matters: a cursor image is at
// most this large, so its picture may reach into the monitor from there.
constexpr int kCursorReach = 64;

// True when (x, y) lies inside r grown by kCursorReach on every side; e.g. for r = {0, 0, 1920,
// 1080}, x from -64 to 1983 and y from -64 to 1143 are accepted.
bool nearRect(const CaptureRect& r, int x, int y) {
    return x >= r.x - kCursorReach && y >= r.y - kCursorReach && x < r.x + r.width + kCursorReach &&
           y < r.y + r.height + kCursorReach;
}

}  // namespace

X11Stream::X11Stream(std::optional<std::string> displayName, CaptureDisplay display,
                     StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
    : displayName_(std::move(displayName)),
      display_(std::move(display)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

// Sets the stop flag and clears live_ under the lock, so the thread leaves its wait and queued
// deliveries become no-ops. It then wakes and joins the thread before any member is destroyed.
X11Stream::~X11Stream() {
    {
        std::lock_guard lk(mutex_);
        stopRequested_ = true;
        if (live_) *live_ = false;
    }
    wake_.notify_all();
    joinThread();
}

void X11Stream::joinThread() {
    if (!thread_.joinable()) return;
    // A thread cannot join itself, because std::thread::join would throw. So when a callback
    // running on the stream thread reaches this point, the thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // stopping from our own callback
    else thread_.join();
}

// Outputs may be added while the stream runs. deliver() copies outputs_ under the lock each time,
// so a new output receives samples from the next delivery on.
void X11Stream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type, DeliveryQueue queue) {
    if (!output) throw CaptureSourceError::unsupportedConfiguration("no stream output given");
    if (type != StreamOutputType::screen)
        throw CaptureSourceError::unsupportedConfiguration("X11 streams deliver screen output only");
    std::lock_guard lk(mutex_);
    outputs_.push_back({output, type, std::move(queue)});
}

void X11Stream::startCapture() {
    std::unique_lock lk(mutex_);
    if (running_) throw CaptureSourceError::streamAlreadyRunning();
    // A run that ended through finish() leaves running_ false but the thread still joinable. It is
    // joined here because assigning to a joinable std::thread terminates the program.
    joinThread();  // a thread that ended on its own

    auto x = XcbConnection::open(displayName_);
    if (!x->hasBgraPixels())
        throw CaptureSourceError::unsupportedConfiguration("the X screen's pixels (depth " +
                                                           std::to_string(x->depth()) + ") are not 32-bit BGRA");
    std::optional<CaptureDisplay> current;
    for (const auto& d : x->monitors())
        if (d.displayID == display_.displayID) current = d;
    // Monitor positions can change between enumeration and start, so the display is looked up
    // again by ID and its current frame replaces the stored one.
    if (!current) throw CaptureSourceError::displayNotFound(std::to_string(display_.displayID));
    display_ = *current;

    // A configured size of zero or less means the monitor's own size; e.g. width 0 on a 2560x1440
    // monitor gives an output width of 2560.
    const int outW = configuration_.width > 0 ? configuration_.width : display_.width;
    const int outH = configuration_.height > 0 ? configuration_.height : display_.height;
    // A queueDepth below 1 is raised to 1, so the grabber always has at least one buffer.
    const size_t depth = static_cast<size_t>(std::max(configuration_.queueDepth, 1));
    grabber_ = std::make_unique<FrameGrabber>(x, display_.frame, outW, outH, depth);
    usesShm_ = grabber_->usesSharedMemory();

    xcb_connection_t* c = x->get();
    damage_ = 0;
    if (x->hasDamage()) {
        damage_ = xcb_generate_id(c);
        // If the checked create fails, damage_ goes back to 0, and run() then treats every
        // interval as dirty.
        if (!succeeded(c, xcb_damage_create_checked(c, damage_, x->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)))
            damage_ = 0;
    }
    usesDamage_ = damage_ != 0;
    if (!damage_) kLog.info("Display %u: no DAMAGE; every interval takes a full frame", display_.displayID);
    if (configuration_.showsCursor && x->hasXfixes())
        xcb_xfixes_select_cursor_input(c, x->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    if (x->hasRandrMonitors())
        xcb_randr_select_input(c, x->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // The flush sends the event selections. checkAlive then throws if the connection already
    // broke, which happens before any thread exists.
    xcb_flush(c);
    x->checkAlive();

    // These are set only after every throwing step above, so a failed start leaves running_ false
    // and starts no thread.
    x_ = std::move(x);
    running_ = true;
    stopRequested_ = false;
    live_ = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread([this] { run(); });
}

void X11Stream::stopCapture() {
    {
        std::lock_guard lk(mutex_);
        // Stopping a stream that is not running still joins a thread left behind by finish(), and
        // then reports the error.
        if (!running_) {
            joinThread();
            throw CaptureSourceError::streamNotRunning();
        }
        stopRequested_ = true;
        *live_ = false;
    }
    wake_.notify_all();
    // The join happens outside the lock because run() takes mutex_ in its wait, in deliver() and
    // in finish(); holding the lock here could deadlock.
    joinThread();
    std::lock_guard lk(mutex_);
    running_ = false;
}

// Copies outputs_ and live_ under the lock and calls the outputs without it, so a callback may add
// outputs or stop the stream. Each task keeps only weak references plus the shared live flag, so a
// task that runs after a stop, or after its output or the stream is gone, does nothing.
void X11Stream::deliver(const SampleBuffer& sample) {
    std::vector<Output> outputs;
    std::shared_ptr<std::atomic<bool>> live;
    {
        std::lock_guard lk(mutex_);
        outputs = outputs_;
        live = live_;
    }
    std::weak_ptr<X11Stream> weakSelf = weak_from_this();
    for (const auto& o : outputs) {
        auto task = [weakOutput = o.output, weakSelf, live, sample, type = o.type] {
            if (!*live) return;
            auto output = weakOutput.lock();
            auto self = weakSelf.lock();
            if (output && self) output->stream(*self, sample, type);
        };
        // With a DeliveryQueue the task runs wherever that queue runs it; without one it runs at
        // once on the stream thread.
        if (o.queue) o.queue(std::move(task));
        else task();
    }
}

// Marks the stream stopped and silences queued deliveries, then calls the delegate outside the
// lock. The thread stays joinable until startCapture, stopCapture or the destructor joins it, and
// every caller in run() returns right after.
void X11Stream::finish(const Error& error) {
    kLog.error("Display %u: stream stopped: %s", display_.displayID, error.what());
    {
        std::lock_guard lk(mutex_);
        running_ = false;
        if (live_) *live_ = false;
    }
    if (auto d = delegate_.lock()) d->stream(*this, error);
}

// Looks the monitor up again by ID. A failed query, a missing ID or a new size ends the stream
// through finish(), while a plain move only shifts the grab area; e.g. a 1920x1080 monitor moved
// from x=0 to x=1920 keeps streaming at its new frame.
bool X11Stream::followMonitor() {
    std::optional<CaptureDisplay> now;
    try {
        for (const auto& d : x_->monitors())
            if (d.displayID == display_.displayID) now = d;
    } catch (const CaptureSourceError& e) {
        finish(e);
        return false;
    }
    if (!now) {
        finish(CaptureSourceError::displayNotFound(std::to_string(display_.displayID) + " was removed"));
        return false;
    }
    if (now->width != display_.width || now->height != display_.height) {
        finish(CaptureSourceError::captureFailed("display " + std::to_string(display_.displayID) +
                                                 " changed its size to " + std::to_string(now->width) + "x" +
                                                 std::to_string(now->height)));
        return false;
    }
    display_.frame = now->frame;
    grabber_->setArea(now->frame);
    return true;
}

void X11Stream::run() {
    pthread_setname_np(pthread_self(), "kavio-x11-strm");
    using clock = std::chrono::steady_clock;
    // The interval is floored at 1 ms, so a configured 0 s becomes 0.001 s and the loop never
    // spins.
    const auto interval = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::max(configuration_.minimumFrameInterval.seconds(), 0.001)));
    xcb_connection_t* c = x_->get();
    const bool drawCursor = configuration_.showsCursor;
    bool dirty = true;  // the first interval always delivers a picture
    std::optional<std::pair<int, int>> pointer;
    int failures = 0;
    auto next = clock::now();

    for (;;) {
        {
            std::unique_lock lk(mutex_);
            // Sleeps until the next tick and returns early only when a stop is requested; the
            // predicate also absorbs spurious wakeups.
            if (wake_.wait_until(lk, next, [this] { return stopRequested_; })) break;
        }
        next += interval;
        // If a grab took longer than an interval, the schedule restarts one interval from now
        // instead of firing several catch-up ticks in a row.
        if (next < clock::now()) next = clock::now() + interval;  // fell behind: no burst

        bool damaged = false, cursorChanged = false, monitorsChanged = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            // The top bit marks events that another client sent, so it is masked off; type 0 is an
            // error.
            const uint8_t type = ev->response_type & 0x7f;
            if (type == 0) {
                kLog.debug("Display %u: X error %d", display_.displayID,
                            reinterpret_cast<xcb_generic_error_t*>(ev)->error_code);
            } else if (damage_ && type == x_->damageEventBase() + XCB_DAMAGE_NOTIFY) {
                auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
                damaged = true;
                CaptureRect area{d->area.x, d->area.y, d->area.width, d->area.height};
                // Damage is reported for the whole root window, but only rectangles that overlap
                // this monitor's frame make it dirty.
                if (area.intersects(display_.frame)) dirty = true;
            } else if (x_->hasXfixes() && type == x_->xfixesEventBase() + XCB_XFIXES_CURSOR_NOTIFY) {
                cursorChanged = true;
            } else if (x_->hasRandrMonitors() && (type == x_->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                                  type == x_->randrEventBase() + XCB_RANDR_NOTIFY)) {
                monitorsChanged = true;
            }
            std::free(ev);
        }
        // A broken connection is checked after polling, since xcb_poll_for_event returns nothing
        // once the connection has failed.
        if (x_->hasError()) {
            finish(CaptureSourceError::connectionLost("\"" + x_->displayName() + "\""));
            return;
        }
        if (monitorsChanged) {
            if (!followMonitor()) return;
            dirty = true;
        }
        if (!damage_) dirty = true;
        // Damage seen so far is about to be in the picture; later damage raises new events.
        if (damaged) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);

        if (drawCursor) {
            auto q = reply(c, xcb_query_pointer_reply, xcb_query_pointer(c, x_->root()));
            if (q) {
                std::pair<int, int> now{q->root_x, q->root_y};
                // The pointer counts if it is near the monitor now or was near it last tick, so
                // leaving the monitor still triggers one frame that removes the old cursor.
                bool relevant = nearRect(display_.frame, now.first, now.second) ||
                                (pointer && nearRect(display_.frame, pointer->first, pointer->second));
                if ((pointer != now || cursorChanged) && relevant) dirty = true;
                pointer = now;
            }
        }

        SampleBuffer sample;
        sample.presentationTime = clock::now();
        // When nothing changed, a sample without an image is delivered, because reportsUnchanged()
        // promises one sample per interval.
        if (!dirty) {
            sample.frameStatus = static_cast<int>(FrameStatus::idle);
            deliver(sample);
            continue;
        }
        try {
            std::optional<CursorImage> cursor;
            // The cursor image is fetched only while the pointer is within reach of this monitor.
            if (drawCursor && pointer && nearRect(display_.frame, pointer->first, pointer->second))
                cursor = fetchCursor(*x_);
            sample.imageBuffer = grabber_->grab(true, cursor ? &*cursor : nullptr);
            failures = 0;
        } catch (const CaptureSourceError& e) {
            if (x_->hasError()) {
                finish(CaptureSourceError::connectionLost("\"" + x_->displayName() + "\""));
                return;
            }
            // A monitor change may not have reached us yet; give up after a few tries.
            kLog.error("Display %u: %s", display_.displayID, e.what());
            // Three failed grabs in a row end the stream; any successful grab resets the count to
            // 0.
            if (++failures >= 3) {
                finish(e);
                return;
            }
            if (!followMonitor()) return;
            continue;
        }
        // dirty stays true here, so the frame is tried again on the next tick.
        if (!sample.imageBuffer) continue;  // all buffers in flight: try again next interval
        dirty = false;
        sample.frameStatus = static_cast<int>(FrameStatus::complete);
        deliver(sample);
    }
}

}  // namespace kavio::x11
