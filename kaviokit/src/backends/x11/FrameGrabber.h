#pragma once
// Takes BGRA pictures of one rectangle of the X screen into pooled buffers.
// With MIT-SHM every pooled buffer is its own shared-memory segment that the
// server writes into directly (no copy on our side); without it the picture
// travels in the GetImage reply and is copied once.
//
// Used by one thread at a time (a stream's thread); the buffers it hands
// out may be read and dropped on any thread.

#include <xcb/shm.h>

#include <memory>
#include <optional>

#include "kavio/common/PixelBuffer.h"
#include "backends/x11/PixelOps.h"
#include "backends/x11/XcbConnection.h"

namespace kavio::x11 {

// One MIT-SHM segment attached to the server (memfd when the server takes
// file descriptors, else System V).
class ShmSegment {
public:
    // Null when the server cannot attach one (remote display, no SHM).
    static std::unique_ptr<ShmSegment> create(std::shared_ptr<XcbConnection> x, size_t size);
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    uint8_t* data() const { return data_; }
    xcb_shm_seg_t segment() const { return seg_; }
    size_t size() const { return size_; }

private:
    ShmSegment() = default;
    std::shared_ptr<XcbConnection> x_;
    xcb_shm_seg_t seg_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;  // memfd mapping (munmap) rather than shmat (shmdt)
};

class FrameGrabber {
public:
    // Pictures of `area` (root coordinates) scaled to outWidth x outHeight;
    // at most `capacity` pooled buffers.
    FrameGrabber(std::shared_ptr<XcbConnection> x, CaptureRect area, int outWidth, int outHeight, size_t capacity);
    ~FrameGrabber();

    // A fresh picture with the cursor drawn when given. Null when `bounded`
    // and all pooled buffers are in use. Throws CaptureSourceError.
    PixelBufferRef grab(bool bounded, const CursorImage* cursor);

    void setArea(CaptureRect area) { area_ = area; }
    const CaptureRect& area() const { return area_; }
    bool usesSharedMemory() const { return shm_; }

private:
    struct SegmentRegistry;
    void fetchInto(uint8_t* dst, size_t bytesPerRow, const ShmSegment* segment);

    std::shared_ptr<XcbConnection> x_;
    CaptureRect area_;
    int outWidth_, outHeight_;
    bool scaled_;
    std::shared_ptr<SegmentRegistry> registry_;
    bool shm_ = false;
    std::shared_ptr<PixelBufferPool> pool_;
    std::unique_ptr<ShmSegment> scratchSegment_;
    std::unique_ptr<PixelBuffer> scratch_;  // the unscaled picture when scaling
};

}  // namespace kavio::x11
