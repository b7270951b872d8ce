#pragma once
// A display stream on Wayland: a PipeWire consumer of one ScreenCast
// portal stream, on its own PipeWire thread loop. It asks for BGRx, BGRA,
// RGBx or RGBA in shared memory at no more than one frame per interval
// (at least a second), holds the newest buffer the compositor delivered
// (giving the older ones back at once), and once per interval copies it out
// and delivers it as a complete frame, or an idle sample when nothing came:
// a compositor sends nothing while an output is unchanged, so no buffer
// means no change. A buffer with the very pixels delivered last is no
// change either. Only sampled buffers are copied.
//
// Shared memory is asked for first: reading a GPU's buffer through a
// mapping can cost the CPU more than the compositor's own copy. A
// compositor that offers only DMA-BUF gets asked again for linear DMA-BUF,
// whose buffers are mapped and read with the kernel's sync around. The
// stream is linked to its node only: never moved to another source.
//
// The session comes from a SessionProvider (the source's long-lived
// session of that output); when the PipeWire stream ends, errors or the
// session closes, the stream stops on its own (delegate) and tells the
// provider, which drops the session and sets one up again on the next
// start.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct spa_buffer;

namespace kavio::wayland {

class StreamSession;

class SessionProvider {
public:
    virtual ~SessionProvider() = default;
    // The session of `outputName`, set up if needed. Throws CaptureSourceError.
    virtual std::shared_ptr<StreamSession> session(const CaptureDisplay& display, bool showCursor) = 0;
    // The session failed (its stream ended): dropped, set up anew next time.
    virtual void sessionFailed(const CaptureDisplay& display, const std::shared_ptr<StreamSession>& session) = 0;
};

class PipeWireStream : public CaptureStream, public std::enable_shared_from_this<PipeWireStream> {
public:
    PipeWireStream(std::weak_ptr<SessionProvider> provider, CaptureDisplay display, StreamConfiguration configuration,
                   std::weak_ptr<StreamDelegate> delegate);
    ~PipeWireStream() override;

    void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type, DeliveryQueue queue) override;
    void startCapture() override;
    void stopCapture() override;
    const CaptureDisplay& display() const override { return display_; }

    // Figures for tests and benchmarks (any thread).
    struct Counters {
        uint64_t buffers = 0;    // buffers the compositor sent
        uint64_t delivered = 0;  // complete frames delivered
        uint64_t idle = 0;       // idle samples delivered
        uint64_t unchanged = 0;  // buffers with the pixels delivered last (delivered as idle)
    };
    Counters counters() const;

    // PipeWire's callbacks (loop thread).
    void onParamChanged(uint32_t id, const void* param);
    void onProcess();
    void onStateChanged(int state, const char* error);
    void onTick();
    void onGlobalRemoved(uint32_t id);
    void onCoreError(const std::string& why);
    void onAddBuffer(pw_buffer* buffer);
    void onRemoveBuffer(pw_buffer* buffer);

    // Whether the stream agreed on DMA-BUF (any thread, after a start).
    bool usesDmaBuf() const { return usesDmaBuf_; }

private:
    struct Output {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type;
        DeliveryQueue queue;
    };
    void deliver(const SampleBuffer& sample);
    // Stops on its own: from the loop thread, handed to a helper thread.
    void fail(const std::string& why);
    void teardown();
    void startFailed(const std::string& why);  // the start's wait ends with `why`
    // Connects to `node` over `fd` (owned from here) asking for shared
    // memory or for linear DMA-BUF; the empty string once a format is
    // agreed, else why not. Throws CaptureSourceError for the rest.
    std::string connect(int fd, uint32_t node, bool dmabuf);
    const uint8_t* pixels(pw_buffer* buffer) const;  // mapped, or nullptr

    const std::weak_ptr<SessionProvider> provider_;
    CaptureDisplay display_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;

    mutable std::mutex mutex_;
    std::vector<Output> outputs_;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> live_;
    std::shared_ptr<StreamSession> session_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    void* listeners_ = nullptr;  // the spa hooks and timer, owned
    // Loop thread only.
    uint32_t node_ = 0;
    uint32_t format_ = 0;
    int width_ = 0, height_ = 0;
    pw_buffer* held_ = nullptr;  // the newest buffer not yet delivered, dequeued
    std::shared_ptr<PixelBufferPool> pool_;  // pictures of the negotiated size
    PixelBufferRef last_;                    // the picture delivered last
    // What the compositor said changed since last_ (its damage regions, of
    // every buffer since), absent when unknown; and those steps kept for
    // the pictures' consumers.
    std::optional<ChangeHistory::Areas> pendingChange_;
    std::shared_ptr<ChangeHistory> changes_ = std::make_shared<ChangeHistory>();
    bool negotiated_ = false;
    struct DmaBufMapping;
    std::vector<std::unique_ptr<DmaBufMapping>> mappings_;  // of the stream's DMA-BUF buffers
    bool dmabufFormat_ = false;   // the agreed format is DMA-BUF
    bool formatRefused_ = false;  // the start failed for want of a common format
    bool timedOut_ = false;       // ... with no answer at all
    std::set<pw_buffer*> unreadable_;  // DMA-BUF buffers that could not be mapped (loop thread)
    std::atomic<bool> usesDmaBuf_{false};
    bool failed_ = false;
    Counters counters_;
    void giveBack();
    void addDamage(const spa_buffer* buf);  // into pendingChange_
    std::atomic<bool> started_{false};
    std::mutex startMutex_;
    std::condition_variable startCv_;
    std::string startError_;
};

}  // namespace kavio::wayland
