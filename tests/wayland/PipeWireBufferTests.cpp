// What a display stream does with the kinds of buffer a compositor may
// offer, against a PipeWire video source of the test's own on the test
// desktop's PipeWire: shared memory is taken as it is; a source that offers
// only linear DMA-BUF is asked again for that and its buffers are mapped
// and read; one that offers only a layout that cannot be read row by row is
// refused with a reason. (No GPU here: the source's DMA-BUF buffers are
// memfds, which map as a linear DMA-BUF does.)
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TestSupport.h"
#include "WaylandTestDesktop.h"
#include "kavio/capture/CaptureSourceError.h"
#include "backends/wayland/PipeWireStream.h"
#include "backends/wayland/ScreenCastPortal.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Every buffer is kWidth*kHeight*4 = 64*48*4 = 12288 bytes, with rows of kWidth*4 = 256 bytes, in
// the Buffers param, in onAdd and in onProcess alike.
constexpr int kWidth = 64, kHeight = 48;
// Modifier offered by the LinearDmaBuf cases, which the stream is expected to accept.
constexpr int64_t kLinear = 0;
// Offered by the TiledDmaBufOnly case, whose start the test expects to be refused.
constexpr int64_t kIntelXTiled = (int64_t{1} << 56) | 1;  // I915_FORMAT_MOD_X_TILED

// PIPEWIRE_RUNTIME_DIR wins when set and non-empty, else XDG_RUNTIME_DIR; with neither set the
// result is the relative path "pipewire-0".
fs::path pipeWireSocket() {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    return fs::path(dir ? dir : "") / "pipewire-0";
}

// A video source: BGRx kWidth x kHeight, offered in shared memory or only
// as DMA-BUF of one layout; every picture it sends is one colour.
class TestSource {
public:
    // What the source puts in its EnumFormat and Buffers params; dmabuf false means memfd shared
    // memory, and modifier is then unused.
    struct Offer {
        bool dmabuf;
        int64_t modifier;
        // As many real producers give a DMA-BUF: maxsize and chunk size 0.
        bool sizesLeftOut = false;
    };
    // Everything is set up under the loop lock and the loop thread starts only at the end, so no
    // callback can run on a half-built source.
    explicit TestSource(Offer offer) : offer_(offer) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        // Without a core, stream_ stays null, so node() waits out its 10 s and returns PW_ID_ANY,
        // which the tests assert against.
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            return;
        }
        stream_ = pw_stream_new(core_, "kavio-test-source",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
        // Captureless lambdas become the C callbacks and reach the members through the `this`
        // passed as data below; events_ and hook_ are members because the stream keeps pointers to
        // them while connected.
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.param_changed = [](void* d, uint32_t id, const spa_pod* p) { static_cast<TestSource*>(d)->onParam(id, p); };
        events_.add_buffer = [](void* d, pw_buffer* b) { static_cast<TestSource*>(d)->onAdd(b); };
        events_.remove_buffer = [](void* d, pw_buffer* b) { static_cast<TestSource*>(d)->onRemove(b); };
        events_.process = [](void* d) { static_cast<TestSource*>(d)->onProcess(); };
        pw_stream_add_listener(stream_, &hook_, &events_, this);

        // Room for the one EnumFormat object; spa_pod_builder_pop yields null if it did not fit.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size{kWidth, kHeight};
        // Framerate 0/1 plus a maxFramerate choice whose default is 1/1 within 0/1 to 30/1.
        spa_fraction rate{0, 1}, maxRate{1, 1}, minRate{0, 1}, topRate{30, 1};
        spa_pod_frame f{};
        spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
                            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                            SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &topRate), 0);
        // Only DMA-BUF offers carry a modifier, flagged mandatory, so the format matches only a
        // peer that names that modifier too; shared-memory offers carry none.
        if (offer_.dmabuf) {
            spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&b, offer_.modifier);
        }
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
        // DRIVER makes this stream pace itself through pw_stream_trigger_process; ALLOC_BUFFERS
        // leaves each buffer's memory to onAdd.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), params, 1);
        // A picture every 100 ms, as a compositor sends them while something changes.
        timer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* d, uint64_t) {
                auto* self = static_cast<TestSource*>(d);
                // Nothing is sent until show() sets a non-zero colour, and only while the stream
                // is streaming, so a trigger never comes before negotiation.
                if (self->colour_ && pw_stream_get_state(self->stream_, nullptr) == PW_STREAM_STATE_STREAMING)
                    pw_stream_trigger_process(self->stream_);
            },
            this);
        // 100 ms as both first expiry and interval; the final false makes these relative times.
        timespec every{0, 100000000};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &every, &every, false);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_start(loop_);
    }
    // The loop thread is stopped first so no callback touches the stream while it and then its
    // core, context and loop are torn down, in the reverse order of creation.
    ~TestSource() {
        pw_thread_loop_stop(loop_);
        if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    // Its node, once PipeWire gave it one.
    uint32_t node() {
        // The node id is assigned on the loop thread, so each poll reads it under the loop lock;
        // PW_ID_ANY after 10 s means none came.
        uint32_t id = PW_ID_ANY;
        pollUntil(
            [&] {
                pw_thread_loop_lock(loop_);
                id = stream_ ? pw_stream_get_node_id(stream_) : PW_ID_ANY;
                pw_thread_loop_unlock(loop_);
                return id != PW_ID_ANY;
            },
            10s);
        return id;
    }

    // From now on its pictures are of one colour (0xAARRGGBB; BGRx in memory).
    void show(uint32_t colour) { colour_ = colour; }

private:
    // Answers a negotiated format (a null param clears it and is ignored) with the buffer layout:
    // 3 buffers (range 2 to 4), one block of 12288 bytes, stride 256, and only the offer's data
    // type allowed.
    void onParam(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const int type = offer_.dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(3, 2, 4), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(kWidth * kHeight * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << type)))};
        pw_stream_update_params(stream_, params, 1);
    }
    // One memfd per buffer, sized and mapped read/write here; when memfd_create or ftruncate
    // fails, data stays unset and onProcess queues that buffer unfilled.
    void onAdd(pw_buffer* b) {
        spa_data& d = b->buffer->datas[0];
        const size_t size = kWidth * kHeight * 4;
        int fd = memfd_create("kavio-test-source", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return;
        d.type = offer_.dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        // With sizesLeftOut the advertised maxsize is 0; the mapping below still uses the real
        // 12288 bytes, so the source can write regardless.
        d.maxsize = offer_.sizesLeftOut ? 0 : size;
        d.data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // Undoes onAdd and clears data and fd, so a buffer whose setup failed is only cleaned as far
    // as it got.
    void onRemove(pw_buffer* b) {
        spa_data& d = b->buffer->datas[0];
        if (d.data) munmap(d.data, kWidth * kHeight * 4);
        if (d.fd >= 0) close(static_cast<int>(d.fd));
        d.data = nullptr;
        d.fd = -1;
    }
    // Called on each timer trigger: fills the next free buffer with the current colour and queues
    // it; with no free buffer (all held by the consumer) that picture is skipped.
    void onProcess() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data) {
            auto* px = static_cast<uint32_t*>(d.data);
            for (int i = 0; i < kWidth * kHeight; ++i) px[i] = colour_.load();
            d.chunk->offset = 0;
            // With sizesLeftOut the chunk reports size 0 as well; stride stays 256 either way.
            d.chunk->size = offer_.sizesLeftOut ? 0 : kWidth * kHeight * 4;
            d.chunk->stride = kWidth * 4;
        }
        pw_stream_queue_buffer(stream_, b);
    }

    Offer offer_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    spa_hook hook_{};
    spa_source* timer_ = nullptr;
    // Written by show() on the test's thread, read on the loop thread, hence atomic; 0 means
    // nothing shown yet and keeps the timer from triggering.
    std::atomic<uint32_t> colour_{0};
};

// The source's node on a plain connection to PipeWire, as a session.
class DirectSession : public wayland::StreamSession {
public:
    explicit DirectSession(uint32_t node) : node_(node) {}
    // Connects straight to the desktop's PipeWire socket rather than through a portal; strncpy
    // stops one byte short and the zeroed addr keeps sun_path terminated.
    int openPipeWireRemote() override {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, pipeWireSocket().c_str(), sizeof addr.sun_path - 1);
        // A failed socket or connect closes any descriptor and throws, which the stream under test
        // sees as an unreachable PipeWire.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) ::close(fd);
            throw CaptureSourceError::captureFailed("no PipeWire");
        }
        return fd;
    }
    // The node never changes and the session never reports closed, so only the node's own presence
    // decides whether a stream links.
    uint32_t nodeId() const override { return node_; }
    bool isClosed() const override { return false; }

private:
    uint32_t node_;
};

// Hands out one shared session for every display request and counts how often the stream reports
// it failed.
class DirectSessions : public wayland::SessionProvider {
public:
    explicit DirectSessions(uint32_t node) : session_(std::make_shared<DirectSession>(node)) {}
    std::shared_ptr<wayland::StreamSession> session(const CaptureDisplay&, bool) override { return session_; }
    // Tests expect at least 1 after a refused or missing-node start.
    void sessionFailed(const CaptureDisplay&, const std::shared_ptr<wayland::StreamSession>&) override { ++failures; }
    std::atomic<int> failures{0};

private:
    std::shared_ptr<DirectSession> session_;
};

// Display TEST-1's stream (a picture a second at most) into `pictures`.
std::shared_ptr<wayland::PipeWireStream> displayStream(const std::shared_ptr<DirectSessions>& sessions,
                                                       const std::shared_ptr<Samples>& pictures) {
    // The name TEST-1 is what refusal messages are checked for; displayID 1 and the kWidth x
    // kHeight size match the source.
    CaptureDisplay display;
    display.displayID = 1;
    display.width = kWidth;
    display.height = kHeight;
    display.name = "TEST-1";
    StreamConfiguration cfg;
    // One picture a second at most, so waits below allow 10 s.
    cfg.minimumFrameInterval = {1, 1};
    auto stream = std::make_shared<wayland::PipeWireStream>(sessions, display, cfg, pictures);
    stream->addStreamOutput(pictures, StreamOutputType::screen, nullptr);
    return stream;
}

// Whether a picture of `colour` (BGRA in memory, at its middle) came within `timeout`.
bool waitForColour(Samples& samples, uint32_t colour, std::chrono::seconds timeout) {
    // Any frame received so far counts, not just the newest; the middle pixel is row 24, byte 32*4
    // = 128, read as one 32-bit value.
    return samples.waitFor(
        [&] {
            for (const auto& p : samples.frames) {
                uint32_t v;
                std::memcpy(&v, p->row(p->height() / 2) + (p->width() / 2) * 4, 4);
                if (v == colour) return true;
            }
            return false;
        },
        timeout);
}

// agreed: the start should succeed; dmabuf: what usesDmaBuf() should then report.
struct BufferCase {
    const char* name;
    TestSource::Offer offer;
    bool agreed;
    bool dmabuf;
};
// Lets gtest print a case by its name instead of a byte dump.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class PipeWireBuffers : public ::testing::TestWithParam<BufferCase> {
protected:
    void SetUp() override {
        REQUIRE_WAYLAND_DESKTOP();
    }
};

// A refusal must name the display and both attempts, shared memory and linear DMA-BUF; an accepted
// stream must report the expected buffer kind and then carry two colours in turn.
TEST_P(PipeWireBuffers, TheSourcesPicturesArriveAsTheyWereSentOrTheRefusalSaysWhy) {
    const auto& c = GetParam();
    TestSource source(c.offer);
    const uint32_t node = source.node();
    ASSERT_NE(node, PW_ID_ANY);
    auto sessions = std::make_shared<DirectSessions>(node);
    auto pictures = std::make_shared<Samples>();
    auto stream = displayStream(sessions, pictures);
    if (!c.agreed) {
        try {
            stream->startCapture();
            // Reached only when startCapture returned, which is itself the failure here.
            FAIL() << "a stream in a layout that cannot be read was started";
        } catch (const CaptureSourceError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("TEST-1"), std::string::npos) << what;
            EXPECT_NE(what.find("shared memory: "), std::string::npos) << what;
            EXPECT_NE(what.find("linear DMA-BUF: "), std::string::npos) << what << ": both requests are told";
        }
        EXPECT_GE(sessions->failures.load(), 1) << "the session is told it failed";
        return;
    }
    ASSERT_NO_THROW(stream->startCapture());
    EXPECT_EQ(stream->usesDmaBuf(), c.dmabuf);
    // A second, different colour shows pictures keep flowing after the first, not just one buffer
    // read once.
    source.show(0xff2060a0);
    EXPECT_TRUE(waitForColour(*pictures, 0xff2060a0, 10s)) << "no picture of the first colour";
    source.show(0xff10e030);
    EXPECT_TRUE(waitForColour(*pictures, 0xff10e030, 10s)) << "no picture of the second colour";
    stream->stopCapture();
}

// The portal's node gone (or never there) while another video source is:
// the session manager must not link the display's stream to that one, or
// its pictures would be stored as this display's.
TEST(PipeWireNodes, AStreamWhoseNodeIsMissingTakesNoOtherSource) {
    // Another source streams a known colour, so linking to it would show up as that colour
    // arriving.
    REQUIRE_WAYLAND_DESKTOP();
    TestSource other({false, 0});
    ASSERT_NE(other.node(), PW_ID_ANY);
    other.show(0xff804020);
    // An id taken to belong to no node on the test desktop's PipeWire.
    constexpr uint32_t kMissingNode = 999999;
    auto sessions = std::make_shared<DirectSessions>(kMissingNode);
    auto pictures = std::make_shared<Samples>();
    auto stream = displayStream(sessions, pictures);
    try {
        stream->startCapture();
        // Either way a start is a failure; the wait only adds whether the other source's pictures
        // arrived in 5 s.
        ADD_FAILURE() << "a stream started without its node"
                      << (waitForColour(*pictures, 0xff804020, 5s) ? ", on another source's pictures" : "");
        stream->stopCapture();
    } catch (const CaptureSourceError& e) {
        EXPECT_NE(std::string(e.what()).find("TEST-1"), std::string::npos) << e.what();
    }
    EXPECT_GE(sessions->failures.load(), 1) << "the session is told it failed";
}

// Four offers: shared memory, linear DMA-BUF with and without sizes, and tiled DMA-BUF, named in
// test output by their name field.
INSTANTIATE_TEST_SUITE_P(Offers, PipeWireBuffers,
                         ::testing::Values(BufferCase{"SharedMemory", {false, 0}, true, false},
                                           BufferCase{"LinearDmaBufOnly", {true, kLinear}, true, true},
                                           BufferCase{"LinearDmaBufWithoutSizes", {true, kLinear, true}, true, true},
                                           BufferCase{"TiledDmaBufOnly", {true, kIntelXTiled}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavio::test
