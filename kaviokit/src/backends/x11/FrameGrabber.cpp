/*
 * Captures one rectangle of the root window into pooled BGRA buffers. It uses MIT-SHM segments
 * when the server can attach them and plain GetImage replies otherwise. ShmSegment::create first
 * tries a memfd handed over as a file descriptor, then falls back to a System V segment. Without
 * scaling, each pooled buffer wraps its own segment, and the shared SegmentRegistry maps a
 * buffer's base address back to that segment so grab can tell the server where to write. With
 * scaling, the server writes into one scratch picture, which gets the cursor and is then scaled
 * into a pooled buffer.
 */
#include "backends/x11/FrameGrabber.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/FileDescriptor.h"

namespace kavio::x11 {

// Returns null when SHM is missing, the size is zero, or both the memfd and the System V attempts
// fail. The memfd route is tried only when the connection reports that descriptors can be passed.
// If its attach fails, the mapping is undone and seg_ is cleared before falling back.
std::unique_ptr<ShmSegment> ShmSegment::create(std::shared_ptr<XcbConnection> x, size_t size) {
    if (!x->hasShm() || size == 0) return nullptr;
    std::unique_ptr<ShmSegment> s(new ShmSegment());
    s->x_ = x;
    s->size_ = size;
    xcb_connection_t* c = x->get();
    if (x->shmCanPassFd()) {
        FileDescriptor fd(memfd_create("kavio-frame", MFD_CLOEXEC));
        // ftruncate gives the anonymous file its size; touching a shared mapping beyond the end of
        // the file would fault.
        if (fd && ftruncate(fd.get(), static_cast<off_t>(size)) == 0) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (p != MAP_FAILED) {
                s->seg_ = xcb_generate_id(c);
                // XCB takes the descriptor over and closes it once it is sent.
                if (succeeded(c, xcb_shm_attach_fd_checked(c, s->seg_, fd.release(), 0))) {
                    s->data_ = static_cast<uint8_t*>(p);
                    s->mapped_ = true;
                    return s;
                }
                munmap(p, size);
                s->seg_ = 0;
            }
        }
    }
    // IPC_PRIVATE with mode 0600 gives a fresh segment that only this user may attach.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, not null. The id is removed at once so no unattached
    // segment is left behind.
    if (p == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    s->seg_ = xcb_generate_id(c);
    bool ok = succeeded(c, xcb_shm_attach_checked(c, s->seg_, static_cast<uint32_t>(id), 0));
    // Marked for removal now, it disappears once both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (!ok) {
        shmdt(p);
        return nullptr;
    }
    s->data_ = static_cast<uint8_t*>(p);
    return s;
}

// Detach is sent only while the connection has no error, and it is flushed so the request reaches
// the server before the local memory is released. mapped_ selects munmap for memfd mappings and
// shmdt for System V ones.
ShmSegment::~ShmSegment() {
    if (seg_ && !x_->hasError()) {
        xcb_shm_detach(x_->get(), seg_);
        xcb_flush(x_->get());
    }
    if (data_) {
        if (mapped_) munmap(data_, size_);
        else shmdt(data_);
    }
}

// Maps a pooled buffer's base address to the segment behind it. Entries are added in the pool's
// factory and erased in a buffer's release callback, which may run on another thread, hence the
// mutex.
struct FrameGrabber::SegmentRegistry {
    std::mutex mutex;
    std::unordered_map<const uint8_t*, const ShmSegment*> segments;
    const ShmSegment* find(const uint8_t* p) {
        std::lock_guard lk(mutex);
        auto it = segments.find(p);
        return it == segments.end() ? nullptr : it->second;
    }
};

FrameGrabber::FrameGrabber(std::shared_ptr<XcbConnection> x, CaptureRect area, int outWidth, int outHeight,
                           size_t capacity)
    : x_(std::move(x)),
      area_(area),
      outWidth_(outWidth),
      outHeight_(outHeight),
      scaled_(outWidth != area.width || outHeight != area.height),
      registry_(std::make_shared<SegmentRegistry>()) {
    if (area.width <= 0 || area.height <= 0 || outWidth <= 0 || outHeight <= 0)
        throw CaptureSourceError::unsupportedConfiguration("empty picture size");
    // Four bytes per pixel at capture size; for example, 1920x1080 gives 8,294,400 bytes. Every
    // segment and the scratch picture use this size.
    const size_t frameBytes = static_cast<size_t>(area.width) * area.height * 4;
    if (scaled_) {
        // The server writes the full-size picture once; scaling fills the pooled buffer.
        scratchSegment_ = ShmSegment::create(x_, frameBytes);
        // Without a segment, the scratch picture is ordinary memory filled from GetImage replies.
        // Pooled buffers here are only written by the scaler, never by the server.
        shm_ = scratchSegment_ != nullptr;
        if (shm_)
            scratch_ = std::make_unique<PixelBuffer>(area.width, area.height, static_cast<size_t>(area.width) * 4,
                                                     scratchSegment_->data(), nullptr);
        else
            scratch_ = std::make_unique<PixelBuffer>(area.width, area.height);
        pool_ = PixelBufferPool::make(outWidth, outHeight, capacity);
        return;
    }
    // Probe once: when the server cannot attach a segment, use plain GetImage.
    auto probe = ShmSegment::create(x_, frameBytes);
    shm_ = probe != nullptr;
    if (!shm_) {
        pool_ = PixelBufferPool::make(outWidth, outHeight, capacity);
        return;
    }
    // The probe segment is given to the first buffer the pool makes instead of being thrown away.
    // The shared holder lets the copyable factory move it out once; after that, each buffer
    // creates its own segment.
    auto spare = std::make_shared<std::unique_ptr<ShmSegment>>(std::move(probe));
    auto conn = x_;
    auto registry = registry_;
    const int w = area.width, h = area.height;
    pool_ = PixelBufferPool::make(w, h, capacity, [conn, registry, spare, w, h, frameBytes] {
        std::unique_ptr<ShmSegment> seg = *spare ? std::move(*spare) : ShmSegment::create(conn, frameBytes);
        // Once the probe succeeded, shm_ is fixed to true, so a later failure to make a segment is
        // a capture error rather than a switch to GetImage.
        if (!seg) throw CaptureSourceError::captureFailed("no shared-memory segment for a frame");
        uint8_t* data = seg->data();
        {
            std::lock_guard lk(registry->mutex);
            // Registered before the buffer exists, so grab can find the segment from the buffer's
            // base address.
            registry->segments[data] = seg.get();
        }
        // The release callback holds the segment through shared ownership. Erasing the entry
        // before reset keeps the registry from pointing at a freed segment whose address could
        // come back for a new one.
        std::shared_ptr<ShmSegment> owned(std::move(seg));
        return std::make_unique<PixelBuffer>(w, h, static_cast<size_t>(w) * 4, data, [registry, owned, data]() mutable {
            {
                std::lock_guard lk(registry->mutex);
                registry->segments.erase(data);
            }
            owned.reset();
        });
    });
}

FrameGrabber::~FrameGrabber() = default;

// With a segment, the server writes straight into it and dst is not touched here, so dst must be
// that segment's memory. Without one, the reply data is copied into dst row by row.
void FrameGrabber::fetchInto(uint8_t* dst, size_t bytesPerRow, const ShmSegment* segment) {
    xcb_connection_t* c = x_->get();
    const auto& a = area_;
    int error = 0;
    // Builds the error rather than throwing it, with the area and the X error code that reply
    // stored; checkAlive is consulted first.
    auto fail = [&](const char* what) {
        x_->checkAlive();
        return CaptureSourceError::captureFailed(std::string(what) + " of " + std::to_string(a.width) + "x" +
                                                 std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
                                                 std::to_string(a.y) + " failed (X error " + std::to_string(error) +
                                                 ")");
    };
    if (segment) {
        // A plane mask of ~0u asks for every bit plane in Z-pixmap layout, written at offset 0 of
        // the segment.
        auto r = reply(c, xcb_shm_get_image_reply,
                       xcb_shm_get_image(c, x_->root(), static_cast<int16_t>(a.x), static_cast<int16_t>(a.y),
                                         static_cast<uint16_t>(a.width), static_cast<uint16_t>(a.height), ~0u,
                                         XCB_IMAGE_FORMAT_Z_PIXMAP, segment->segment(), 0),
                       &error);
        if (!r) throw fail("Shared-memory GetImage");
        // Fewer bytes than width times height times 4 means the segment does not hold a full
        // 32-bit frame.
        if (r->size < static_cast<uint32_t>(a.width) * a.height * 4) throw fail("Short GetImage");
        return;
    }
    auto r = reply(c, xcb_get_image_reply,
                   xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), static_cast<int16_t>(a.x),
                                 static_cast<int16_t>(a.y), static_cast<uint16_t>(a.width),
                                 static_cast<uint16_t>(a.height), ~0u),
                   &error);
    if (!r) throw fail("GetImage");
    const size_t rowBytes = static_cast<size_t>(a.width) * 4;
    if (static_cast<size_t>(xcb_get_image_data_length(r.get())) < rowBytes * a.height) throw fail("Short GetImage");
    const uint8_t* src = xcb_get_image_data(r.get());
    // Reply rows are packed at width*4 bytes while dst rows lie bytesPerRow apart, so each row is
    // copied on its own.
    for (int y = 0; y < a.height; ++y) std::memcpy(dst + y * bytesPerRow, src + y * rowBytes, rowBytes);
}

// The buffer is taken first, so a bounded call with a full pool returns null before any X request
// is sent.
PixelBufferRef FrameGrabber::grab(bool bounded, const CursorImage* cursor) {
    PixelBufferRef buffer = bounded ? pool_->tryAcquire() : pool_->acquire();
    if (!buffer) return nullptr;
    if (scaled_) {
        // The cursor is blended at full size before scaling, so it shrinks or grows with the
        // picture.
        fetchInto(scratch_->mutableBaseAddress(), scratch_->bytesPerRow(), scratchSegment_.get());
        makeOpaque(scratch_->mutableBaseAddress(), area_.width, area_.height, scratch_->bytesPerRow());
        if (cursor)
            drawCursor(scratch_->mutableBaseAddress(), area_.width, area_.height, scratch_->bytesPerRow(), area_.x,
                       area_.y, *cursor);
        if (!scaleBGRA(scratch_->baseAddress(), area_.width, area_.height, scratch_->bytesPerRow(),
                       buffer->mutableBaseAddress(), outWidth_, outHeight_, buffer->bytesPerRow()))
            throw CaptureSourceError::captureFailed("cannot scale the picture");
        PixelBuffer::Area drawn;
        if (cursor) {
            const CaptureRect b = cursor->bounds();
            // The drawn cursor area is scaled with the picture, plus 2 pixels in each size.
            // Example: area 2000x1000 at (0,0), output 1000x500, cursor bounds (400,300,32,32):
            // drawn becomes {200,150,18,18}.
            const double sx = double(outWidth_) / area_.width, sy = double(outHeight_) / area_.height;
            drawn = {int((b.x - area_.x) * sx), int((b.y - area_.y) * sy), int(b.width * sx) + 2, int(b.height * sy) + 2};
        }
        buffer->setPointerArea(drawn);
        return buffer;
    }
    const ShmSegment* segment = nullptr;
    if (shm_) {
        // The base address is the key the pool factory registered. A buffer without an entry would
        // give the server no segment to write into.
        segment = registry_->find(buffer->baseAddress());
        if (!segment) throw CaptureSourceError::captureFailed("frame buffer without its shared-memory segment");
    }
    fetchInto(buffer->mutableBaseAddress(), buffer->bytesPerRow(), segment);
    makeOpaque(buffer->mutableBaseAddress(), area_.width, area_.height, buffer->bytesPerRow());
    PixelBuffer::Area drawn;
    if (cursor) {
        drawCursor(buffer->mutableBaseAddress(), area_.width, area_.height, buffer->bytesPerRow(), area_.x, area_.y,
                   *cursor);
        const CaptureRect b = cursor->bounds();
        // In picture coordinates and not clipped to the picture. Without a cursor, the default
        // Area is recorded.
        drawn = {b.x - area_.x, b.y - area_.y, b.width, b.height};
    }
    buffer->setPointerArea(drawn);
    return buffer;
}

}  // namespace kavio::x11
