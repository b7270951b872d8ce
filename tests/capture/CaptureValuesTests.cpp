// Capture values without a display: configuration, errors, browsers,
// pixel buffers and their pool, the serial queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/CaptureError.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Image.h"
#include "kavio/common/SerialQueue.h"

using namespace kavio;

// MARK: - CaptureConfiguration

struct ClampCase {
    const char* name;
    double in, out;
};
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }
class ClampInterval : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampInterval, KeepsOneToSixtySeconds) {
    EXPECT_EQ(CaptureConfiguration::clampInterval(GetParam().in), GetParam().out);
    EXPECT_EQ(CaptureConfiguration(GetParam().in).captureInterval, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClampInterval,
                         ::testing::Values(ClampCase{"half", 0.5, 1.0}, ClampCase{"one", 1.0, 1.0},
                                           ClampCase{"sixty", 60.0, 60.0}, ClampCase{"sixtyOne", 61.0, 60.0},
                                           ClampCase{"thirty", 30.0, 30.0}, ClampCase{"negative", -5.0, 1.0},
                                           ClampCase{"oneAndAHalf", 1.5, 1.5}, ClampCase{"notANumber", NAN, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureConfiguration, DefaultsPresetsAndIntervalConstructor) {
    const auto& d = CaptureConfiguration::defaultConfiguration();
    EXPECT_EQ(d.captureMode, CaptureMode::display);
    EXPECT_EQ(d.captureInterval, 2.0);
    EXPECT_EQ(d.pixelFormat, 0x42475241u);
    EXPECT_TRUE(d.showsCursor);
    EXPECT_TRUE(d.useHardwareAcceleration);
    EXPECT_EQ(d.scaleFactor, 1.0);
    EXPECT_EQ(d.chunkDuration, 300.0);
    EXPECT_TRUE(d.useHardwareVideoEncoding);
    EXPECT_EQ(d.videoCodec, CaptureConfiguration::VideoCodec::h264);
    EXPECT_FLOAT_EQ(d.expectedFrameRate(), 0.5f);
    EXPECT_EQ(&d, &CaptureConfiguration::defaultConfiguration());

    EXPECT_FLOAT_EQ(CaptureConfiguration::batterySaving().expectedFrameRate(), 0.2f);
    EXPECT_FLOAT_EQ(CaptureConfiguration::thermalThrottled().expectedFrameRate(), 0.25f);
    EXPECT_EQ(CaptureConfiguration::batterySaving().chunkDuration, 300.0);

    // The interval constructor resets every other setting.
    CaptureConfiguration custom;
    custom.chunkDuration = 60;
    custom.videoCodec = CaptureConfiguration::VideoCodec::hevc;
    custom.showsCursor = false;
    custom = CaptureConfiguration(0.1);
    EXPECT_EQ(custom.captureInterval, 1.0);
    EXPECT_EQ(custom.chunkDuration, 300.0);
    EXPECT_EQ(custom.videoCodec, CaptureConfiguration::VideoCodec::h264);
    EXPECT_TRUE(custom.showsCursor);
}

TEST(CaptureConfiguration, TextValues) {
    EXPECT_EQ(videoCodecFromString("hevc"), CaptureConfiguration::VideoCodec::hevc);
    EXPECT_EQ(videoCodecFromString("h264"), CaptureConfiguration::VideoCodec::h264);
    EXPECT_EQ(videoCodecFromString("HEVC"), std::nullopt);
    EXPECT_EQ(videoCodecFromString(""), std::nullopt);
    EXPECT_EQ(toString(CaptureConfiguration::VideoCodec::h264), "h264");
    EXPECT_EQ(captureModeFromString("display"), CaptureMode::display);
    EXPECT_EQ(captureModeFromString("window"), CaptureMode::window);
    EXPECT_EQ(captureModeFromString("Window"), std::nullopt);
    EXPECT_EQ(toString(CaptureMode::display), "display");
}

TEST(CaptureConfiguration, StreamSettingsFollowTheDisplayAndTheConfiguration) {
    CaptureDisplay display;
    display.displayID = 7;
    display.width = 2560;
    display.height = 1440;
    CaptureConfiguration c;
    c.showsCursor = false;
    c.scaleFactor = 2.0;  // not applied: streams are at the display's size
    auto s = c.makeStreamConfiguration(display);
    EXPECT_EQ(s.width, 2560);
    EXPECT_EQ(s.height, 1440);
    EXPECT_EQ(s.pixelFormat, kPixelFormatBGRA);
    EXPECT_FALSE(s.showsCursor);
    EXPECT_EQ(s.minimumFrameInterval.value, 1);
    EXPECT_EQ(s.minimumFrameInterval.timescale, 10);
    EXPECT_DOUBLE_EQ(s.minimumFrameInterval.seconds(), 0.1);
    EXPECT_EQ(s.queueDepth, 3);
}

// MARK: - Errors

TEST(CaptureError, CodesAndTexts) {
    struct Case {
        CaptureError error;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {CaptureError::permissionDenied(), 0, "Screen recording permission was denied."},
        {CaptureError::noDisplayFound(), 1, "No display found to capture."},
        {CaptureError::connectionFailed(), 2, "Failed to connect to capture service."},
        {CaptureError::alreadyCapturing(), 3, "Capture is already in progress."},
        {CaptureError::notCapturing(), 4, "No capture session is active."},
        {CaptureError::serviceUnavailable(), 5, "Capture service is unavailable."},
        {CaptureError::encodingFailed(), 6, "Failed to encode captured image."},
        {CaptureError::storageFailed(), 7, "Failed to save captured image."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.rawValue(), c.code);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.domain(), "com.kavio.CaptureError");
    }
    // Caught as the common base, as a peer across a process boundary sees it.
    try {
        throw CaptureError::noDisplayFound();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.description(), "No display found to capture.");
    }
}

TEST(CaptureSourceError, SaysWhatWentWrong) {
    EXPECT_STREQ(CaptureSourceError::displayUnavailable("(DISPLAY is not set)").what(),
                 "Cannot open the X display (DISPLAY is not set)");
    EXPECT_EQ(CaptureSourceError::windowNotFound("12").kind(), CaptureSourceError::Kind::windowNotFound);
    EXPECT_EQ(CaptureSourceError::streamNotRunning().domain(), "com.kavio.CaptureSourceError");
}

// MARK: - Browsers

struct PrivateCase {
    std::optional<std::string> appId, title;
    bool isPrivate;
};
void PrintTo(const PrivateCase& c, std::ostream* os) {
    *os << c.appId.value_or("(none)") << " \"" << c.title.value_or("(none)") << "\"";
}
class PrivateWindow : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(PrivateWindow, MarkerInTheTitleOfAKnownBrowser) {
    EXPECT_EQ(BrowserURLExtractor::isPrivateWindow(GetParam().appId, GetParam().title), GetParam().isPrivate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateWindow,
    ::testing::Values(PrivateCase{"com.google.Chrome", "New Tab - Google Chrome (Incognito)", true},
                      PrivateCase{"com.google.Chrome", "How incognito mode works - Google Chrome", false},
                      PrivateCase{"org.mozilla.firefox", "Mozilla Firefox Private Browsing", true},
                      PrivateCase{"org.mozilla.firefox", "Private Window - Mozilla Firefox", true},
                      PrivateCase{"org.mozilla.firefox", "Private - Mozilla Firefox", false},
                      PrivateCase{"com.apple.Safari", "Private", true},
                      PrivateCase{"com.microsoft.edgemac", "[InPrivate] Bing", true},
                      PrivateCase{"com.microsoft.edgemac", "Private", false},
                      PrivateCase{"org.chromium.Chromium", "Incognito", true},
                      PrivateCase{"com.brave.Browser", "Private Tab", true},
                      PrivateCase{"company.thebrowser.dia", "Incognito", true},
                      PrivateCase{"com.google.chrome", "Incognito", false},  // identifiers match exactly
                      PrivateCase{"org.gnome.gedit", "Private notes", false},
                      PrivateCase{std::nullopt, "Incognito", false},
                      PrivateCase{"com.google.Chrome", std::nullopt, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BrowserURLExtractor, OnlyKnownBrowsersAreReadAndAMissingWindowSaysWhy) {
    ASSERT_EQ(BrowserURLExtractor::allBrowsers().size(), 10u);
    EXPECT_EQ(BrowserURLExtractor::scriptName(BrowserURLExtractor::Browser::chrome), "Google Chrome");
    EXPECT_EQ(BrowserURLExtractor::browser("company.thebrowser.Browser"), BrowserURLExtractor::Browser::arc);
    EXPECT_EQ(BrowserURLExtractor::browser("org.gnome.Epiphany"), std::nullopt);
    EXPECT_EQ(BrowserURLExtractor::readPage("org.gnome.gedit", 1, "notes"), std::nullopt);
    // Process 1 is no browser on any accessibility bus: nothing is read, and the page says why.
    auto page = BrowserURLExtractor::readPage("org.chromium.Chromium", 1, "x - Chromium");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->url, std::nullopt);
    EXPECT_EQ(page->isPrivate, std::nullopt);
    EXPECT_FALSE(page->problem.empty());
}

// MARK: - Pixel buffers

TEST(PixelBufferPool, BoundedAcquireStopsAtTheCapacityAndBuffersComeBack) {
    auto pool = PixelBufferPool::make(64, 32, 2);
    auto a = pool->tryAcquire();
    auto b = pool->tryAcquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->tryAcquire(), nullptr);  // both out: the queue depth is reached
    const uint8_t* aPixels = a->baseAddress();
    a.reset();
    EXPECT_EQ(pool->idleCount(), 1u);
    auto again = pool->tryAcquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->baseAddress(), aPixels);  // recycled, not reallocated
    // Unbounded acquire still hands out a buffer beyond the capacity, not kept.
    auto extra = pool->acquire();
    ASSERT_TRUE(extra);
    extra.reset();
    EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(PixelBufferPool, AllocatorBuffersAndTheirReleaseOutliveThePool) {
    auto released = std::make_shared<int>(0);
    std::vector<uint8_t> memory(16 * 8 * 4 * 3);
    int next = 0;
    auto pool = PixelBufferPool::make(16, 8, 2, [&, released] {
        uint8_t* p = memory.data() + static_cast<size_t>(next++) * 16 * 8 * 4;
        return std::make_unique<PixelBuffer>(16, 8, 0, p, [released] { ++*released; });
    });
    auto held = pool->acquire();
    pool->acquire().reset();  // back to the pool
    EXPECT_EQ(*released, 0);
    pool.reset();  // the idle buffer goes with the pool
    EXPECT_EQ(*released, 1);
    EXPECT_EQ(held->baseAddress(), memory.data());
    held.reset();  // the one still held is freed when dropped
    EXPECT_EQ(*released, 2);
}

// The serial says which picture a buffer holds: the duplicate test and the
// encoder skip their work for a serial they saw last, so every way a buffer
// can come to hold another picture must give it a new one.
TEST(PixelBuffer, EveryNewPictureGetsANewSerialAndReadingKeepsIt) {
    PixelBuffer a(16, 8), b(16, 8);
    EXPECT_NE(a.serial(), b.serial());
    uint64_t s = a.serial();
    (void)a.row(3);
    (void)a.baseAddress();
    a.pointerArea();
    EXPECT_EQ(a.serial(), s) << "reading is not writing";
    a.mutableRow(2)[0] = 1;
    EXPECT_NE(a.serial(), s) << "written through a row";
    s = a.serial();
    a.mutableBaseAddress()[0] = 2;
    EXPECT_NE(a.serial(), s) << "written through the base address";
    s = a.serial();
    a.renewSerial();
    EXPECT_NE(a.serial(), s) << "filled by another process";

    auto pool = PixelBufferPool::make(16, 8, 1);
    auto first = pool->acquire();
    const PixelBuffer* address = first.get();
    const uint64_t firstSerial = first->serial();
    first.reset();
    auto again = pool->acquire();
    ASSERT_EQ(again.get(), address);  // the same buffer back from the pool...
    EXPECT_NE(again->serial(), firstSerial) << "...holds the producer's next picture";
}

// A stream's change history: what changed from an earlier picture is every
// step's areas in between; a step nobody could tell, or one no longer kept,
// makes it unknown, never smaller.
TEST(ChangeHistory, StepsAddUpAndAnUnknownStepMakesItUnknown) {
    using Area = PixelBuffer::Area;
    auto history = std::make_shared<ChangeHistory>(2);
    PixelBuffer a(64, 64), b(64, 64), c(64, 64), d(64, 64), stranger(64, 64);
    for (auto* p : {&a, &b, &c, &d}) p->setChangeHistory(history);
    history->record(a.serial(), 0, std::nullopt);  // the first: nothing to tell against
    history->record(b.serial(), a.serial(), ChangeHistory::Areas{{0, 0, 8, 8}});
    history->record(c.serial(), b.serial(), ChangeHistory::Areas{{16, 16, 4, 4}});
    EXPECT_EQ(c.changedSince(c.serial()), std::vector<Area>{}) << "the same picture";
    EXPECT_EQ(c.changedSince(b.serial()), (std::vector<Area>{{16, 16, 4, 4}}));
    EXPECT_EQ(c.changedSince(a.serial()), (std::vector<Area>{{16, 16, 4, 4}, {0, 0, 8, 8}}));
    EXPECT_FALSE(c.changedSince(stranger.serial())) << "not of this stream";
    EXPECT_FALSE(b.changedSince(c.serial())) << "a later picture is not an earlier one";
    history->record(d.serial(), c.serial(), std::nullopt);
    EXPECT_FALSE(d.changedSince(c.serial())) << "a step nobody told";
    EXPECT_FALSE(d.changedSince(a.serial()));
    // Only the last two steps are kept: b's is gone.
    EXPECT_FALSE(c.changedSince(a.serial()));
    EXPECT_TRUE(c.changedSince(b.serial()));
    // Many small areas become one that holds them all.
    auto many = std::make_shared<ChangeHistory>();
    PixelBuffer e(64, 64), f(64, 64);
    ChangeHistory::Areas dots;
    for (int i = 0; i < 70; ++i) dots.push_back({i % 60, i / 10, 1, 1});
    many->record(f.serial(), e.serial(), dots);
    f.setChangeHistory(many);
    EXPECT_EQ(f.changedSince(e.serial()), (std::vector<Area>{{0, 0, 60, 7}}));
    // Without a history nothing can be told.
    EXPECT_FALSE(stranger.changedSince(a.serial()));
}

TEST(PixelBuffer, WithoutBaseAddress) {
    PixelBuffer none(8, 8, 0, nullptr, nullptr);
    EXPECT_EQ(none.baseAddress(), nullptr);
    EXPECT_EQ(none.byteCount(), 0u);
    Image img = Image::fromPixelBuffer(none);  // nothing to copy, no crash
    EXPECT_EQ(img.width, 8);
    EXPECT_THROW(PixelBuffer(8, 8, 16), std::invalid_argument);  // rows shorter than 8 pixels
}

// MARK: - SerialQueue

TEST(SerialQueue, RunsInOrderWaitsAndPassesErrorsBack) {
    SerialQueue q("com.kavio.test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) q.async([&order, i] { order.push_back(i); });
    EXPECT_EQ(q.sync([&] { return order.size(); }), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

    // sync from the queue's own task runs at once instead of deadlocking.
    int inner = q.sync([&] { return q.sync([&] { return q.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(inner, 7);
    EXPECT_FALSE(q.isCurrent());

    EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // A throwing async task does not stop the queue.
    q.async([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(q.sync([] { return 1; }), 1);
}

TEST(SerialQueue, DestructionRunsWhatWasAdded) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("com.kavio.test.drain");
        for (int i = 0; i < 50; ++i) q.async([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++ran;
        });
    }
    EXPECT_EQ(ran.load(), 50);
}
