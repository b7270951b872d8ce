#include "backends/wayland/PipeWireStream.h"

#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/Log.h"
#include "backends/wayland/ScreenCastPortal.h"

namespace kavio::wayland {

namespace {

constexpr Logger kLog(kKitSubsystem, "PipeWireStream");

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct Hooks {
    spa_hook stream{};
    spa_hook core{};
    spa_hook registry{};
    pw_registry* registryProxy = nullptr;
    spa_source* timer = nullptr;
};

PipeWireStream* self(void* data) { return static_cast<PipeWireStream*>(data); }

// DRM_FORMAT_MOD_LINEAR: rows one after another, as a CPU reads them.
constexpr int64_t kLinearModifier = 0;

// The kernel's cache sync around a CPU read of a DMA-BUF. Not every
// exporter has one (ENOTTY): then there is nothing to sync.
void syncDmaBuf(int fd, uint64_t flags) {
    dma_buf_sync sync{};
    sync.flags = flags | DMA_BUF_SYNC_READ;
    for (int tries = 0; tries < 100 && ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) < 0 && (errno == EINTR || errno == EAGAIN);
         ++tries) {
    }
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* d, pw_stream_state, pw_stream_state state, const char* error) {
        self(d)->onStateChanged(state, error);
    };
    e.param_changed = [](void* d, uint32_t id, const spa_pod* param) { self(d)->onParamChanged(id, param); };
    e.process = [](void* d) { self(d)->onProcess(); };
    e.add_buffer = [](void* d, pw_buffer* b) { self(d)->onAddBuffer(b); };
    e.remove_buffer = [](void* d, pw_buffer* b) { self(d)->onRemoveBuffer(b); };
    return e;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* d, uint32_t id, int, int res, const char* message) {
        if (id == PW_ID_CORE) self(d)->onCoreError(message ? message : std::strerror(-res));
    };
    return e;
}();

// The portal's node going away (its backend died) only pauses a stream;
// the registry says it is gone.
const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = [](void* d, uint32_t id) { self(d)->onGlobalRemoved(id); };
    return e;
}();

// The picture in BGRA with an opaque alpha, whatever of the four layouts
// came (pictures are also kept as stills, where alpha counts).
void copyPicture(const uint8_t* src, size_t srcStride, uint32_t format, PixelBuffer& dst) {
    const bool swap = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
    const bool opaque = format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_RGBx;
    const int w = dst.width();
    for (int y = 0; y < dst.height(); ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
        uint8_t* d = dst.mutableRow(y);
        if (!swap) {
            std::memcpy(d, s, static_cast<size_t>(w) * 4);
            if (opaque) {
                // Whole pixels at a time: this loop vectorizes, a byte loop does not.
                auto* px = reinterpret_cast<uint32_t*>(d);
                for (int x = 0; x < w; ++x) px[x] |= 0xff000000u;
            }
        } else {
            for (int x = 0; x < w; ++x) {
                d[x * 4 + 0] = s[x * 4 + 2];
                d[x * 4 + 1] = s[x * 4 + 1];
                d[x * 4 + 2] = s[x * 4 + 0];
                d[x * 4 + 3] = opaque ? 0xff : s[x * 4 + 3];
            }
        }
    }
}

// Within `changed` when known (outside it the compositor said nothing changed).
bool samePixels(const PixelBuffer& a, const PixelBuffer& b, const std::optional<ChangeHistory::Areas>& changed) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    if (!changed) {
        const size_t row = static_cast<size_t>(a.width()) * 4;
        for (int y = 0; y < a.height(); ++y)
            if (std::memcmp(a.row(y), b.row(y), row) != 0) return false;
        return true;
    }
    for (const auto& r : *changed)
        for (int y = r.y; y < r.y + r.height; ++y)
            if (std::memcmp(a.row(y) + static_cast<size_t>(r.x) * 4, b.row(y) + static_cast<size_t>(r.x) * 4,
                            static_cast<size_t>(r.width) * 4) != 0)
                return false;
    return true;
}

}  // namespace

// A DMA-BUF buffer mapped for reading.
struct PipeWireStream::DmaBufMapping {
    void* base = MAP_FAILED;
    size_t length = 0;
    const uint8_t* data = nullptr;  // at the data's map offset
    size_t size = 0;                // bytes from there
    ~DmaBufMapping() {
        if (base != MAP_FAILED) ::munmap(base, length);
    }
};

PipeWireStream::PipeWireStream(std::weak_ptr<SessionProvider> provider, CaptureDisplay display,
                               StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
    : provider_(std::move(provider)),
      display_(std::move(display)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

PipeWireStream::~PipeWireStream() {
    {
        std::lock_guard lk(mutex_);
        if (live_) *live_ = false;
    }
    teardown();
}

void PipeWireStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                     DeliveryQueue queue) {
    if (!output) throw CaptureSourceError::unsupportedConfiguration("no stream output given");
    if (type != StreamOutputType::screen)
        throw CaptureSourceError::unsupportedConfiguration("Wayland streams deliver screen output only");
    std::lock_guard lk(mutex_);
    outputs_.push_back({output, type, std::move(queue)});
}

PipeWireStream::Counters PipeWireStream::counters() const {
    if (!loop_) return counters_;
    pw_thread_loop_lock(loop_);
    Counters c = counters_;
    pw_thread_loop_unlock(loop_);
    return c;
}

void PipeWireStream::teardown() {
    if (!loop_) return;
    pw_thread_loop_stop(loop_);  // joins the loop thread: no callback runs after this
    auto* hooks = static_cast<Hooks*>(listeners_);
    if (stream_) {
        giveBack();
        spa_hook_remove(&hooks->stream);
        pw_stream_destroy(stream_);
    }
    if (hooks && hooks->registryProxy) {
        spa_hook_remove(&hooks->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(hooks->registryProxy));
    }
    if (core_) {
        spa_hook_remove(&hooks->core);
        pw_core_disconnect(core_);
    }
    if (hooks && hooks->timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), hooks->timer);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    delete hooks;
    listeners_ = nullptr;
    stream_ = nullptr;
    core_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
    held_ = nullptr;
    pool_.reset();
    last_.reset();
    pendingChange_.reset();
    mappings_.clear();  // those of buffers the stream took with it
    unreadable_.clear();
}

void PipeWireStream::startCapture() {
    std::unique_lock lk(mutex_);
    if (running_) throw CaptureSourceError::streamAlreadyRunning();
    lk.unlock();
    teardown();  // what a stream that stopped on its own left

    auto provider = provider_.lock();
    if (!provider) throw CaptureSourceError::captureFailed("the capture source is gone");
    auto session = provider->session(display_, configuration_.showsCursor);
    const uint32_t node = session->nodeId();

    // What worked before first, then the other kind. A request turned down
    // at once is made once more after a pause before the other kind is
    // tried: the session manager may not have taken the portal's new node
    // in yet. A kind that sat 10 s without a format is not asked again.
    std::string why[2];
    bool silent[2] = {false, false};
    bool agreed = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const bool dmabuf = (attempt >= 2) != usesDmaBuf_.load();
        if (silent[dmabuf]) continue;
        if (attempt % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string refusal;
        try {
            refusal = connect(session->openPipeWireRemote(), node, dmabuf);
        } catch (const CaptureSourceError&) {
            provider->sessionFailed(display_, session);
            throw;
        }
        if (refusal.empty()) {
            usesDmaBuf_ = dmabuf;
            agreed = true;
            break;
        }
        teardown();
        kLog.info("Display %u: no %s format agreed: %s", display_.displayID, dmabuf ? "DMA-BUF" : "shared-memory",
                  refusal.c_str());
        why[dmabuf] = std::move(refusal);
        silent[dmabuf] = timedOut_;
        if (!formatRefused_) break;  // the stream failed for another reason: the other kind would too
    }
    if (!agreed) {
        provider->sessionFailed(display_, session);
        std::string error;
        for (bool dmabuf : {false, true})
            if (!why[dmabuf].empty())
                error += std::string(error.empty() ? "" : "; ") + (dmabuf ? "linear DMA-BUF: " : "shared memory: ") +
                         why[dmabuf];
        throw CaptureSourceError::captureFailed("the PipeWire stream of display " + display_.name + ": " + error);
    }
    lk.lock();
    session_ = std::move(session);
    running_ = true;
    live_ = std::make_shared<std::atomic<bool>>(true);
    kLog.info("Display %u (%s): PipeWire node %u, %dx%d%s", display_.displayID, display_.name.c_str(), node, width_,
              height_, usesDmaBuf_ ? " in DMA-BUF" : "");
}

std::string PipeWireStream::connect(int fd, uint32_t node, bool dmabuf) {
    initPipeWire();
    negotiated_ = false;
    dmabufFormat_ = false;
    formatRefused_ = false;
    timedOut_ = false;
    failed_ = false;
    format_ = 0;
    width_ = height_ = 0;
    counters_ = {};
    startError_.clear();
    started_ = false;
    loop_ = pw_thread_loop_new("kavio-pipewire", nullptr);
    auto* hooks = new Hooks();
    listeners_ = hooks;
    context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
    if (!context_) {
        ::close(fd);
        teardown();
        throw CaptureSourceError::captureFailed("cannot make a PipeWire context");
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd from here
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        teardown();
        throw CaptureSourceError::captureFailed("cannot connect to PipeWire through the portal");
    }
    pw_core_add_listener(core_, &hooks->core, &kCoreEvents, this);
    node_ = node;
    hooks->registryProxy = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (hooks->registryProxy) pw_registry_add_listener(hooks->registryProxy, &hooks->registry, &kRegistryEvents, this);
    // Never moved to another source: the session manager would otherwise
    // link a stream whose node it cannot find to any camera or output.
    stream_ = pw_stream_new(core_, "kavio",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true",
                                              nullptr));
    pw_stream_add_listener(stream_, &hooks->stream, &kStreamEvents, this);

    // At most one frame per interval, and never more than one a second:
    // the engine samples every couple of seconds.
    const double interval = std::max(configuration_.minimumFrameInterval.seconds(), 1.0);
    const int maxFps = std::max(1, static_cast<int>(1.0 / interval));
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defSize{static_cast<uint32_t>(std::max(display_.width, 1)),
                          static_cast<uint32_t>(std::max(display_.height, 1))};
    spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction rate{0, 1}, maxRate{static_cast<uint32_t>(maxFps), 1}, minRate{0, 1};
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate), 0);
    if (dmabuf) {
        // Linear only: the rows are read as they lie.
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(&b, kLinearModifier);
        spa_pod_builder_long(&b, kLinearModifier);
        spa_pod_builder_pop(&b, &choice);
    }
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
    int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                               params, 1);
    hooks->timer = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_), [](void* d, uint64_t) { self(d)->onTick(); }, this);
    const auto ns = static_cast<long>(interval * 1e9);
    timespec every{ns / 1000000000L, ns % 1000000000L};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), hooks->timer, &every, &every, false);
    pw_thread_loop_unlock(loop_);
    if (rc < 0 || pw_thread_loop_start(loop_) < 0) {
        teardown();
        throw CaptureSourceError::captureFailed("cannot start the PipeWire stream of node " + std::to_string(node));
    }

    // Ready once the format is agreed (the first picture may take until
    // the output changes: a compositor sends none for a still screen).
    std::unique_lock wait(startMutex_);
    bool ok = startCv_.wait_for(wait, std::chrono::seconds(10), [&] { return started_.load(); });
    std::string error = startError_;
    wait.unlock();
    if (!ok) {
        formatRefused_ = timedOut_ = true;
        return "agreed on no format";
    }
    return error;
}

void PipeWireStream::stopCapture() {
    {
        std::lock_guard lk(mutex_);
        if (!running_) {
            teardown();
            throw CaptureSourceError::streamNotRunning();
        }
        running_ = false;
        *live_ = false;
    }
    teardown();
    std::lock_guard lk(mutex_);
    session_.reset();  // the session stays with the source for the next start
}

void PipeWireStream::onParamChanged(uint32_t id, const void* p) {
    const auto* param = static_cast<const spa_pod*>(p);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
        return;
    const bool sizeChanged = negotiated_ && (static_cast<int>(info.size.width) != width_ ||
                                             static_cast<int>(info.size.height) != height_);
    dmabufFormat_ = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    if (dmabufFormat_ && static_cast<int64_t>(info.modifier) != kLinearModifier) {
        // Only linear was offered; anything else cannot be read row by row.
        pw_stream_set_error(stream_, -EINVAL, "a DMA-BUF layout other than linear");
        return;
    }
    format_ = info.format;
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
    negotiated_ = true;
    pendingChange_.reset();  // buffers of the new format start afresh
    // The engine's slot, a delivery in flight and the next copy.
    if (!pool_ || pool_->width() != width_ || pool_->height() != height_)
        pool_ = PixelBufferPool::make(width_, height_, 3);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(dmabufFormat_ ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region), sizeof(spa_meta_region) * 16)));
    pw_stream_update_params(stream_, params, 3);

    if (sizeChanged) {
        fail("display " + display_.name + " changed its size to " + std::to_string(width_) + "x" +
             std::to_string(height_));
        return;
    }
    {
        std::lock_guard lk(startMutex_);
        started_ = true;
    }
    startCv_.notify_all();
}

void PipeWireStream::onProcess() {
    // Only the newest of what came matters: the others go back at once, so
    // the compositor never runs short of buffers.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
        spa_buffer* buf = b->buffer;
        const spa_data& d = buf->datas[0];
        auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
        const bool dmabuf = d.type == SPA_DATA_DmaBuf;
        if (corrupted || !pixels(b) || !d.chunk || (d.chunk->size == 0 && !dmabuf)) {
            // Its changes are not in the next buffer's damage either.
            pendingChange_.reset();
            pw_stream_queue_buffer(stream_, b);
            continue;
        }
        addDamage(buf);
        ++counters_.buffers;
        giveBack();
        held_ = b;
    }
}

// The buffer's damage is relative to the compositor's previous buffer:
// together with the damage of every buffer since the last picture, it says
// where the next picture differs from that one.
void PipeWireStream::addDamage(const spa_buffer* buf) {
    auto* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
    if (!meta || !pendingChange_) {
        pendingChange_.reset();
        return;
    }
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
        if (!spa_meta_region_is_valid(region)) break;  // the list ends at an empty region
        const int x0 = std::clamp(region->region.position.x, 0, width_);
        const int y0 = std::clamp(region->region.position.y, 0, height_);
        const int x1 = static_cast<int>(std::clamp<int64_t>(int64_t{region->region.position.x} + region->region.size.width, 0, width_));
        const int y1 = static_cast<int>(std::clamp<int64_t>(int64_t{region->region.position.y} + region->region.size.height, 0, height_));
        if (x1 > x0 && y1 > y0) pendingChange_->push_back({x0, y0, x1 - x0, y1 - y0});
    }
}

void PipeWireStream::giveBack() {
    if (held_ && stream_) pw_stream_queue_buffer(stream_, held_);
    held_ = nullptr;
}

// PipeWire maps shared memory itself; a DMA-BUF is mapped here, once per
// buffer, for reading.
void PipeWireStream::onAddBuffer(pw_buffer* buffer) {
    spa_data& d = buffer->buffer->datas[0];
    if (d.type != SPA_DATA_DmaBuf || d.data) return;
    auto m = std::make_unique<DmaBufMapping>();
    // Producers often leave maxsize (and the chunk's size) at 0 or 1 for a
    // DMA-BUF: the buffer's own size is where its end is.
    const off_t end = ::lseek(static_cast<int>(d.fd), 0, SEEK_END);
    m->length = end > 0 ? static_cast<size_t>(end) : static_cast<size_t>(d.mapoffset) + d.maxsize;
    if (m->length <= d.mapoffset) {
        kLog.error("Display %u: a DMA-BUF buffer of unknown size", display_.displayID);
        unreadable_.insert(buffer);
        return;
    }
    m->base = ::mmap(nullptr, m->length, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
    if (m->base == MAP_FAILED) {
        // Its pictures are skipped (no pixels), as a corrupted buffer's.
        kLog.error("Display %u: cannot map a DMA-BUF buffer: %s", display_.displayID, std::strerror(errno));
        unreadable_.insert(buffer);
        return;
    }
    m->data = static_cast<const uint8_t*>(m->base) + d.mapoffset;
    m->size = m->length - d.mapoffset;
    buffer->user_data = m.get();
    mappings_.push_back(std::move(m));
}

void PipeWireStream::onRemoveBuffer(pw_buffer* buffer) {
    if (buffer == held_) held_ = nullptr;
    unreadable_.erase(buffer);
    if (auto* m = static_cast<DmaBufMapping*>(buffer->user_data)) {
        buffer->user_data = nullptr;
        std::erase_if(mappings_, [m](const auto& p) { return p.get() == m; });
    }
}

const uint8_t* PipeWireStream::pixels(pw_buffer* buffer) const {
    const spa_data& d = buffer->buffer->datas[0];
    if (d.data) return static_cast<const uint8_t*>(d.data);
    auto* m = static_cast<const DmaBufMapping*>(buffer->user_data);
    return m ? m->data : nullptr;
}

void PipeWireStream::onStateChanged(int state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        std::string why = error && *error ? error : "the PipeWire stream ended";
        if (!started_) {
            // Before a format was agreed, the stream ending is the
            // negotiation failing ("no more input formats"): the other kind
            // of buffer may still be agreed.
            formatRefused_ = true;
            startFailed(why);
            return;
        }
        fail(why);
    }
}

void PipeWireStream::onCoreError(const std::string& why) {
    if (!started_) {
        startFailed(why);
        return;
    }
    fail(why);
}

void PipeWireStream::startFailed(const std::string& why) {
    {
        std::lock_guard lk(startMutex_);
        startError_ = why;
        started_ = true;
    }
    startCv_.notify_all();
}

void PipeWireStream::onGlobalRemoved(uint32_t id) {
    if (id != node_) return;
    if (!started_) {
        startFailed("the portal's stream went away");
        return;
    }
    fail("the portal's stream went away (its backend stopped)");
}

void PipeWireStream::onTick() {
    if (failed_ || !negotiated_) return;
    std::shared_ptr<StreamSession> session;
    {
        std::lock_guard lk(mutex_);
        session = session_;
    }
    if (session && session->isClosed()) {
        fail("the ScreenCast session was closed");
        return;
    }
    if (!unreadable_.empty() && mappings_.empty()) {
        // No buffer the compositor gave can be read: not an unchanged
        // screen, a stream that would record nothing.
        fail("the compositor's DMA-BUF buffers cannot be mapped for reading");
        return;
    }
    SampleBuffer sample;
    sample.presentationTime = std::chrono::steady_clock::now();
    if (held_ && negotiated_ && width_ > 0 && height_ > 0 && pool_) {
        const spa_data& d = held_->buffer->datas[0];
        const size_t stride =
            d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(width_) * 4;
        const size_t need = stride * static_cast<size_t>(height_ - 1) + static_cast<size_t>(width_) * 4;
        // A DMA-BUF's sizes are often placeholders: its mapping says how
        // far the picture may reach.
        const auto* mapping = static_cast<const DmaBufMapping*>(held_->user_data);
        const bool fits = mapping ? d.chunk->offset + need <= mapping->size
                                  : d.chunk->offset + static_cast<size_t>(d.chunk->size) <= d.maxsize &&
                                        d.chunk->size >= need;
        if (fits) {
            if (last_ && pendingChange_ && pendingChange_->empty()) {
                // Buffers came, but the compositor says nothing in them changed.
                ++counters_.unchanged;
            } else {
                auto picture = pool_->acquire();
                const bool dmabuf = d.type == SPA_DATA_DmaBuf;
                if (dmabuf) syncDmaBuf(static_cast<int>(d.fd), DMA_BUF_SYNC_START);
                copyPicture(pixels(held_) + d.chunk->offset, stride, format_, *picture);
                if (dmabuf) syncDmaBuf(static_cast<int>(d.fd), DMA_BUF_SYNC_END);
                // Compositors also send an unchanged output now and then (a
                // pointer that moved while hidden, a surface that committed
                // the same pixels). The same picture again is no change:
                // comparing costs far less than converting and encoding it anew.
                if (last_ && samePixels(*last_, *picture, pendingChange_)) {
                    ++counters_.unchanged;
                } else {
                    changes_->record(picture->serial(), last_ ? last_->serial() : 0,
                                     last_ ? pendingChange_ : std::nullopt);
                    picture->setChangeHistory(changes_);
                    last_ = picture;
                    sample.imageBuffer = std::move(picture);
                }
            }
            // Whatever comes next is told against last_.
            pendingChange_.emplace();
        } else {
            kLog.debug("Display %u: short buffer (%u bytes) skipped", display_.displayID, d.chunk->size);
        }
        giveBack();
    }
    if (sample.imageBuffer) {
        sample.frameStatus = static_cast<int>(FrameStatus::complete);
        ++counters_.delivered;
    } else {
        sample.frameStatus = static_cast<int>(FrameStatus::idle);
        ++counters_.idle;
    }
    deliver(sample);
}

void PipeWireStream::deliver(const SampleBuffer& sample) {
    std::vector<Output> outputs;
    std::shared_ptr<std::atomic<bool>> live;
    {
        std::lock_guard lk(mutex_);
        outputs = outputs_;
        live = live_;
    }
    if (!live || !*live) return;
    std::weak_ptr<PipeWireStream> weakSelf = weak_from_this();
    for (const auto& o : outputs) {
        auto task = [weakOutput = o.output, weakSelf, live, sample, type = o.type] {
            if (!*live) return;
            auto output = weakOutput.lock();
            auto s = weakSelf.lock();
            if (output && s) output->stream(*s, sample, type);
        };
        if (o.queue) o.queue(std::move(task));
        else task();
    }
}

void PipeWireStream::fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    std::shared_ptr<StreamSession> session;
    {
        std::lock_guard lk(mutex_);
        if (!running_) return;
        running_ = false;
        if (live_) *live_ = false;
        session = session_;
        session_.reset();
    }
    kLog.error("Display %u (%s): stream stopped: %s", display_.displayID, display_.name.c_str(), why.c_str());
    // The delegate may stop or drop this stream, which joins the loop
    // thread: tell it from another thread.
    std::thread([weak = weak_from_this(), provider = provider_, delegate = delegate_, session, why, display = display_] {
        if (auto p = provider.lock()) p->sessionFailed(display, session);
        auto d = delegate.lock();
        auto s = weak.lock();
        if (d && s) d->stream(*s, CaptureSourceError::captureFailed(why));
    }).detach();
}

}  // namespace kavio::wayland
