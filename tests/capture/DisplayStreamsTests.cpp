// Display streams: the output's frame filter, the engine-side slots, and
// real X11 streams on the test server (idle vs complete frames, cursor,
// queue depth, two monitors, a monitor that goes away).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "TestSupport.h"
#include "PrintedLines.h"
#include "X11TestDesktop.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/DisplaySnapshot.h"
#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/DisplayList.h"
#include "kavio/common/Log.h"

using namespace kavio;
using namespace kavio::test;
using namespace std::chrono_literals;

namespace {

CaptureDisplay someDisplay(uint32_t id = 5) {
    CaptureDisplay d;
    d.displayID = id;
    d.width = 64;
    d.height = 48;
    d.frame = {0, 0, 64, 48};
    return d;
}

// Every sample a stream delivers, in order.
class Recorder : public StreamOutput {
public:
    struct Entry {
        std::optional<int> status;
        PixelBufferRef buffer;
        std::chrono::steady_clock::time_point at;
    };
    void stream(CaptureStream&, const SampleBuffer& s, StreamOutputType) override {
        std::lock_guard lk(mutex_);
        entries_.push_back({s.frameStatus, s.imageBuffer, s.presentationTime});
    }
    std::vector<Entry> entries() {
        std::lock_guard lk(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        entries_.clear();
    }
    int count(FrameStatus st) {
        int n = 0;
        for (auto& e : entries()) n += e.status == static_cast<int>(st);
        return n;
    }
    PixelBufferRef lastComplete() {
        auto all = entries();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->status == static_cast<int>(FrameStatus::complete)) return it->buffer;
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace

// MARK: - The output's filter and notices

TEST(CaptureStreamOutput, OnlyCompleteFramesWithPixelsReachTheHandler) {
    auto source = makeX11ScreenCaptureSource(":0");  // the stream object is only passed along
    auto stream = source->makeStream(someDisplay(), {}, {});
    PrintedLines printed;
    std::vector<PixelBufferRef> handled;
    int stillStands = 0;  // idle samples: the latest picture still stands
    auto output = std::make_shared<CaptureStreamOutput>(5, [&](PixelBufferRef b, auto) {
        if (b) handled.push_back(b);
        else ++stillStands;
    });
    EXPECT_TRUE(printed.has("[CaptureStreamOutput] Created output handler for display 5"));

    auto buffer = std::make_shared<PixelBuffer>(64, 48);
    struct Case {
        std::optional<int> status;
        StreamOutputType type;
        bool accepted;
    };
    const Case cases[] = {
        {0, StreamOutputType::screen, true},
        {std::nullopt, StreamOutputType::screen, true},  // no status at all does not reject
        {1, StreamOutputType::screen, false},            // idle
        {2, StreamOutputType::screen, false},            // blank
        {3, StreamOutputType::screen, false},            // suspended
        {4, StreamOutputType::screen, false},            // started
        {5, StreamOutputType::screen, false},            // stopped
    };
    for (const auto& c : cases) {
        size_t before = handled.size();
        output->stream(*stream, {c.status, buffer, {}}, c.type);
        EXPECT_EQ(handled.size(), before + (c.accepted ? 1 : 0)) << (c.status ? *c.status : -1);
    }
    EXPECT_EQ(stillStands, 1) << "the idle sample tells the picture still stands";
    EXPECT_EQ(output->frameCount(), 2);

    // A complete sample without pixels is reported and not counted.
    output->stream(*stream, {0, nullptr, {}}, StreamOutputType::screen);
    EXPECT_EQ(output->frameCount(), 2);
    EXPECT_TRUE(printed.has("[CaptureStreamOutput] Display 5: Failed to get image buffer from sample buffer"));

    for (int i = 0; i < 28; ++i) output->stream(*stream, {0, buffer, {}}, StreamOutputType::screen);
    EXPECT_EQ(output->frameCount(), 30);
    std::vector<int> noticed;
    for (const auto& l : printed.lines()) {
        const std::string prefix = "[CaptureStreamOutput] Display 5: Received frame #";
        if (l.starts_with(prefix)) {
            noticed.push_back(std::stoi(l.substr(prefix.size())));
            EXPECT_TRUE(l.ends_with(" (64x48)")) << l;
        }
    }
    EXPECT_EQ(noticed, (std::vector<int>{1, 2, 3, 10, 20, 30}));
    output.reset();
    EXPECT_TRUE(printed.has("[CaptureStreamOutput] Deallocated output handler for display 5 after 30 frames"));
}

TEST(CaptureStreamDelegate, ReportsTheStopAndLeavesEverythingElse) {
    auto source = makeX11ScreenCaptureSource(":0");
    auto stream = source->makeStream(someDisplay(), {}, {});
    PrintedLines printed;
    CaptureStreamDelegate delegate(9);
    delegate.stream(*stream, CaptureSourceError::displayNotFound("9 was removed"));
    EXPECT_EQ(printed.lines(),
              (std::vector<std::string>{
                  "[CaptureStreamDelegate] Stream for display 9 stopped with error: Display not found: 9 was removed",
                  "[CaptureStreamDelegate] Error domain: com.kavio.CaptureSourceError, code: 5"}));
}

// MARK: - Engine-side slots on real streams

class DisplayStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        source = makeX11ScreenCaptureSource();
        auto main = DisplayList::main(*source);
        ASSERT_TRUE(main);
        display = *main;
        streams = DisplayStreams::make(*source, engineQueue, sampleQueue);
        client = std::make_unique<XTestClient>();
    }

    PixelBufferRef latest(uint32_t id) {
        for (auto& [i, b] : streams->latestFrames())
            if (i == id) return b;
        return nullptr;
    }

    SerialQueue engineQueue{"com.kavio.ScreenCaptureEngine"};
    SerialQueue sampleQueue{"com.kavio.ScreenCaptureEngine.sampleBuffer"};
    std::shared_ptr<ScreenCaptureSource> source;
    CaptureDisplay display;
    std::shared_ptr<DisplayStreams> streams;
    std::unique_ptr<XTestClient> client;
};

TEST_F(DisplayStreamsTest, StaticScreenKeepsTheSlotAndAChangeReplacesIt) {
    PrintedLines printed;
    CaptureConfiguration config;
    config.showsCursor = false;  // a pointer moved by another test must not count as a change
    streams->setupStream(display, config);
    const std::string id = std::to_string(display.displayID);
    EXPECT_TRUE(printed.has("[ScreenCaptureEngine] Starting stream capture for display " + id + "..."));
    EXPECT_TRUE(printed.has("[ScreenCaptureEngine] Stream capture started for display " + id));
    EXPECT_TRUE(printed.has("[ScreenCaptureEngine] Set up stream for display " + id + " (" +
                            std::to_string(display.width) + "x" + std::to_string(display.height) + ")"));
    ASSERT_TRUE(waitUntil([&] { return latest(display.displayID) != nullptr; }));
    auto first = latest(display.displayID);
    EXPECT_EQ(first->width(), display.width);
    EXPECT_EQ(first->height(), display.height);

    // Setting the display up again only says so.
    streams->setupStream(display, config);
    EXPECT_TRUE(printed.has("[ScreenCaptureEngine] Stream already exists for display " + id +
                            ", skipping duplicate setup"));
    EXPECT_EQ(streams->count(), 1u);

    // A static screen: the slot keeps its buffer. A second stream of the
    // same display is the clock: while it samples ten times and sees nothing
    // change, the slot keeps what it had. (Other programs on the test server
    // may draw; try again until the screen stays still.)
    auto watch = std::make_shared<Recorder>();
    auto watching = source->makeStream(display, config.makeStreamConfiguration(display), {});
    watching->addStreamOutput(watch, StreamOutputType::screen,
                              [this](std::function<void()> t) { sampleQueue.async(std::move(t)); });
    watching->startCapture();
    bool quiet = waitUntil(
        [&] {
            sampleQueue.drain();
            auto before = latest(display.displayID);
            watch->clear();
            if (!waitUntil([&] { return watch->entries().size() >= 10; }, 10s)) return false;
            sampleQueue.drain();
            return watch->count(FrameStatus::complete) == 0 && latest(display.displayID) == before;
        },
        30s);
    watching->stopCapture();
    EXPECT_TRUE(quiet);

    // A change: a window of a known colour appears; the next frame shows it.
    auto before = latest(display.displayID);
    client->open({.title = "", .x = 40, .y = 60, .width = 120, .height = 90, .color = 0xc03020,
                  .overrideRedirect = true});
    ASSERT_TRUE(waitUntil([&] {
        auto now = latest(display.displayID);
        return now != before && regionIs(*now, 40, 60, 120, 90, 0xc03020);
    }));

    // A frame for a display without an entry is dropped.
    streams->updateLatestFrame(std::make_shared<PixelBuffer>(8, 8), 0xdead);
    EXPECT_EQ(streams->count(), 1u);
    EXPECT_EQ(latest(0xdead), nullptr);

    streams->stopStream(display.displayID);
    engineQueue.drain();
    EXPECT_EQ(streams->count(), 0u);
    EXPECT_TRUE(streams->latestFrames().empty());
    auto lines = printed.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto& l) {
        return l.starts_with("[CaptureStreamOutput] Deallocated output handler for display " + id + " after ");
    }));
    // Stopping a display without an entry does nothing.
    streams->stopStream(display.displayID);
}

TEST_F(DisplayStreamsTest, EveryMonitorHasItsSizeAndShowsWhatWasDrawnThere) {
    SecondMonitor second;
    if (!second.available()) GTEST_SKIP() << "needs Xorg's dummy driver for a second monitor";
    std::vector<CaptureDisplay> displays;
    ASSERT_TRUE(waitUntil([&] {
        displays = DisplayList::available(*source);
        return displays.size() == 2;
    }));
    // One coloured square near the top-left corner of each monitor.
    const uint32_t colors[] = {0x10a040, 0x4010a0};
    for (size_t i = 0; i < 2; ++i)
        client->open({.title = "", .x = displays[i].frame.x + 30, .y = displays[i].frame.y + 40, .width = 100,
                      .height = 70, .color = colors[i], .overrideRedirect = true});
    CaptureConfiguration config;
    config.showsCursor = false;
    for (const auto& d : displays) streams->setupStream(d, config);
    for (size_t i = 0; i < 2; ++i) {
        const auto& d = displays[i];
        PixelBufferRef frame;
        ASSERT_TRUE(waitUntil([&] {
            frame = latest(d.displayID);
            return frame && regionIs(*frame, 30, 40, 100, 70, colors[i]);
        })) << d.name;
        EXPECT_EQ(frame->width(), d.width);
        EXPECT_EQ(frame->height(), d.height);
        EXPECT_NE(pixelAt(*frame, 30, 40), colors[1 - i]);
    }
    for (const auto& d : displays) streams->stopStream(d.displayID);
}

// MARK: - One frame of a display stream (kavio snapshot)

TEST_F(DisplayStreamsTest, ASnapshotIsACompleteFrameOfTheWholeDisplay) {
    client->open({.title = "", .x = 70, .y = 50, .width = 90, .height = 60, .color = 0x30a0c0,
                  .overrideRedirect = true});
    CaptureConfiguration config;
    config.showsCursor = false;
    Image image = takeDisplaySnapshot(*source, display, config, 10s);
    ASSERT_EQ(image.width, display.width);
    ASSERT_EQ(image.height, display.height);
    auto rgbAt = [&](int x, int y) {
        const uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    EXPECT_EQ(rgbAt(70, 50), 0x30a0c0u);
    EXPECT_EQ(rgbAt(159, 109), 0x30a0c0u);
    EXPECT_NE(rgbAt(161, 111), 0x30a0c0u);
}

TEST_F(DisplayStreamsTest, ASnapshotOfAMissingDisplayIsTheSourcesError) {
    CaptureDisplay gone = display;
    gone.displayID = 0xdead;
    try {
        takeDisplaySnapshot(*source, gone, CaptureConfiguration::defaultConfiguration(), 10s);
        ADD_FAILURE() << "a snapshot of a display that does not exist";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayNotFound) << e.what();
    }
}

// A monitor that changes under a running stream: the stream stops, its
// entry goes, and a display that is still there can be set up again.
struct MonitorChange {
    const char* name;
    const char* xrandr;        // applied to DUMMY1 (1280x1024 at first)
    const char* stopReason;    // after "stopped with error: ", {id} = the display id
    std::optional<std::pair<int, int>> sizeAfter;  // absent: the monitor is gone
};
void PrintTo(const MonitorChange& c, std::ostream* os) { *os << c.name; }

class MonitorChanges : public DisplayStreamsTest, public ::testing::WithParamInterface<MonitorChange> {};

TEST_P(MonitorChanges, TheStoppedStreamsEntryGoesAndTheDisplayCanBeSetUpAgain) {
    const auto& c = GetParam();
    SecondMonitor second;
    if (!second.available()) GTEST_SKIP() << "needs Xorg's dummy driver for a second monitor";
    auto find = [&]() -> std::optional<CaptureDisplay> {
        for (auto& d : DisplayList::available(*source))
            if (d.name == "DUMMY1") return d;
        return std::nullopt;
    };
    std::optional<CaptureDisplay> right;
    ASSERT_TRUE(waitUntil([&] { return (right = find()) && right->width == 1280; }));
    PrintedLines printed;
    CaptureConfiguration config;
    config.showsCursor = false;
    streams->setupStream(*right, config);
    ASSERT_TRUE(waitUntil([&] { return latest(right->displayID) != nullptr; }));
    const std::string id = std::to_string(right->displayID);

    ASSERT_EQ(runCommand("xrandr --addmode DUMMY1 1024x768; " + std::string(c.xrandr)).status, 0);
    std::string reason = c.stopReason;
    reason.replace(reason.find("{id}"), 4, id);
    ASSERT_TRUE(waitUntil([&] {
        return printed.has("[CaptureStreamDelegate] Stream for display " + id + " stopped with error: " + reason);
    })) << ::testing::PrintToString(printed.lines());
    ASSERT_TRUE(waitUntil([&] { return streams->count() == 0; })) << "the dead entry stays";
    EXPECT_EQ(latest(right->displayID), nullptr);
    streams->stopStream(right->displayID);  // nothing left to stop
    engineQueue.drain();
    EXPECT_FALSE(printed.has("[ScreenCaptureEngine] Error stopping stream for display " + id +
                             ": The stream is not running"));
    if (!c.sizeAfter) return;

    std::optional<CaptureDisplay> now;
    ASSERT_TRUE(waitUntil([&] { return (now = find()) && now->width == c.sizeAfter->first; }));
    streams->setupStream(*now, config);
    EXPECT_FALSE(printed.has("[ScreenCaptureEngine] Stream already exists for display " + id +
                             ", skipping duplicate setup"));
    EXPECT_TRUE(printed.has("[ScreenCaptureEngine] Set up stream for display " + id + " (1024x768)"));
    PixelBufferRef frame;
    ASSERT_TRUE(waitUntil([&] { return (frame = latest(right->displayID)) != nullptr; }));
    EXPECT_EQ(frame->width(), c.sizeAfter->first);
    EXPECT_EQ(frame->height(), c.sizeAfter->second);
    streams->stopStream(right->displayID);
    engineQueue.drain();
    EXPECT_EQ(streams->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    DisplayStreams, MonitorChanges,
    ::testing::Values(
        MonitorChange{"Resized", "xrandr --output DUMMY1 --mode 1024x768",
                      "Screen capture failed: display {id} changed its size to 1024x768", std::pair{1024, 768}},
        MonitorChange{"Removed", "xrandr --output DUMMY1 --off", "Display not found: {id} was removed",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - The X11 stream itself

class X11StreamTest : public DisplayStreamsTest {
protected:
    std::shared_ptr<CaptureStream> start(StreamConfiguration cfg, std::shared_ptr<Recorder> recorder) {
        auto stream = source->makeStream(display, cfg, {});
        stream->addStreamOutput(recorder, StreamOutputType::screen,
                                [this](std::function<void()> t) { sampleQueue.async(std::move(t)); });
        stream->startCapture();
        return stream;
    }
    StreamConfiguration tenPerSecond(bool cursor) {
        CaptureConfiguration c;
        c.showsCursor = cursor;
        return c.makeStreamConfiguration(display);
    }
};

TEST_F(X11StreamTest, IdleSamplesWhileNothingChangesThenACompleteFrame) {
    auto recorder = std::make_shared<Recorder>();
    auto stream = start(tenPerSecond(false), recorder);
    ASSERT_TRUE(waitUntil([&] { return recorder->count(FrameStatus::complete) >= 1; }));
    auto first = recorder->lastComplete();
    EXPECT_EQ(first->width(), display.width);
    EXPECT_EQ(first->height(), display.height);
    EXPECT_EQ(first->baseAddress()[3], 0xff);  // opaque BGRA

    // Ten idle samples in a row, without pixels, however long ten take.
    bool idleRun = waitUntil(
        [&] {
            recorder->clear();
            if (!waitUntil([&] { return recorder->entries().size() >= 10; }, 10s)) return false;
            auto e = recorder->entries();
            return std::all_of(e.begin(), e.begin() + 10, [](auto& x) {
                return x.status == static_cast<int>(FrameStatus::idle) && !x.buffer;
            });
        },
        30s);
    EXPECT_TRUE(idleRun);

    recorder->clear();
    auto w = client->open({.title = "", .x = 500, .y = 400, .width = 64, .height = 64, .color = 0x00ff00,
                           .overrideRedirect = true});
    ASSERT_TRUE(waitUntil([&] {
        auto f = recorder->lastComplete();
        return f && regionIs(*f, 500, 400, 64, 64, 0x00ff00);
    }));
    // At most one sample per interval (10 per second), by the samples' own
    // times: a late sample may come nearer its follower, none comes twice
    // in one interval.
    recorder->clear();
    ASSERT_TRUE(waitUntil([&] { return recorder->entries().size() >= 10; }, 10s));
    auto samples = recorder->entries();
    for (size_t i = 1; i < samples.size(); ++i)
        EXPECT_GE(samples[i].at - samples[i - 1].at, 50ms) << "samples " << i - 1 << " and " << i;
    stream->stopCapture();
    sampleQueue.drain();
    recorder->clear();
    // Nothing after stop. A second stream on the same delivery queue is the
    // clock: while it delivers three samples, a stream still running would
    // have delivered too.
    auto clock = std::make_shared<Recorder>();
    auto other = start(tenPerSecond(false), clock);
    ASSERT_TRUE(waitUntil([&] { return clock->entries().size() >= 3; }, 10s));
    other->stopCapture();
    sampleQueue.drain();
    EXPECT_TRUE(recorder->entries().empty());
    EXPECT_THROW(stream->stopCapture(), CaptureSourceError);
    (void)w;
}

TEST_F(X11StreamTest, PointerMovesMakeFramesAndTheCursorIsDrawn) {
    if (runCommand("xdotool mousemove 200 200").status != 0) GTEST_SKIP() << "xdotool cannot move the pointer";
    client->open({.title = "", .x = 150, .y = 150, .width = 200, .height = 200, .color = 0xffffff,
                  .overrideRedirect = true});
    auto withCursor = std::make_shared<Recorder>(), without = std::make_shared<Recorder>();
    auto s1 = start(tenPerSecond(true), withCursor);
    auto s2 = start(tenPerSecond(false), without);
    ASSERT_TRUE(waitUntil([&] {
        auto a = withCursor->lastComplete(), b = without->lastComplete();
        return a && b && regionIs(*b, 150, 150, 200, 200, 0xffffff) && !regionIs(*a, 150, 150, 200, 200, 0xffffff);
    })) << "the cursor at 200,200 shows only where it is drawn";

    withCursor->clear();
    without->clear();
    ASSERT_EQ(runCommand("xdotool mousemove 260 260").status, 0);
    ASSERT_TRUE(waitUntil([&] { return withCursor->count(FrameStatus::complete) >= 1; }));
    auto moved = withCursor->lastComplete();
    EXPECT_TRUE(regionIs(*moved, 150, 150, 100, 100, 0xffffff));  // no longer at 200,200
    EXPECT_FALSE(regionIs(*moved, 255, 255, 40, 40, 0xffffff));
    s1->stopCapture();
    s2->stopCapture();
}

TEST_F(X11StreamTest, QueueDepthBoundsTheFramesInFlight) {
    auto recorder = std::make_shared<Recorder>();
    auto cfg = tenPerSecond(false);
    cfg.queueDepth = 1;
    auto w = client->open({.title = "", .x = 10, .y = 10, .width = 50, .height = 50, .color = 0x111111,
                           .overrideRedirect = true});
    auto stream = start(cfg, recorder);
    ASSERT_TRUE(waitUntil([&] { return recorder->count(FrameStatus::complete) >= 1; }));
    PixelBufferRef held = recorder->lastComplete();
    recorder->clear();  // the recorder lets go; only `held` keeps the one buffer
    client->setColor(w, 0x222222);
    // A second stream is the clock: once it has shown the new colour and
    // sampled three more times, the first had its chances to deliver it.
    auto clock = std::make_shared<Recorder>();
    auto other = start(tenPerSecond(false), clock);
    ASSERT_TRUE(waitUntil([&] {
        auto f = clock->lastComplete();
        return f && regionIs(*f, 10, 10, 50, 50, 0x222222);
    }));
    const size_t seen = clock->entries().size();
    ASSERT_TRUE(waitUntil([&] { return clock->entries().size() >= seen + 3; }, 10s));
    other->stopCapture();
    sampleQueue.drain();
    EXPECT_EQ(recorder->count(FrameStatus::complete), 0);
    held.reset();
    ASSERT_TRUE(waitUntil([&] {
        auto f = recorder->lastComplete();
        return f && regionIs(*f, 10, 10, 50, 50, 0x222222);
    }));
    stream->stopCapture();
}

TEST_F(X11StreamTest, ScaledOutputAndRejectedSettings) {
    auto recorder = std::make_shared<Recorder>();
    client->open({.title = "", .x = 0, .y = 0, .width = 400, .height = 400, .color = 0x3366cc,
                  .overrideRedirect = true});
    auto cfg = tenPerSecond(false);
    cfg.width = display.width / 2;
    cfg.height = display.height / 2;
    auto stream = start(cfg, recorder);
    ASSERT_TRUE(waitUntil([&] {
        auto f = recorder->lastComplete();
        return f && regionIs(*f, 20, 20, 150, 150, 0x3366cc);
    }));
    EXPECT_EQ(recorder->lastComplete()->width(), display.width / 2);
    EXPECT_EQ(recorder->lastComplete()->height(), display.height / 2);
    stream->stopCapture();

    StreamConfiguration yuv;
    yuv.pixelFormat = 0x34323076;  // '420v'
    EXPECT_THROW(source->makeStream(display, yuv, {}), CaptureSourceError);
    auto unknown = display;
    unknown.displayID = 0x7fffffff;
    auto s = source->makeStream(unknown, tenPerSecond(false), {});
    try {
        s->startCapture();
        FAIL() << "a display that does not exist started";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayNotFound);
    }
    auto twice = source->makeStream(display, tenPerSecond(false), {});
    twice->startCapture();
    EXPECT_THROW(twice->startCapture(), CaptureSourceError);
    twice->stopCapture();
}
