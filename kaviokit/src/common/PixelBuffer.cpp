/*
 * Pixel buffers with four bytes per pixel, which either own their memory or wrap memory that a
 * release callback gives back, plus a pool that reuses them. Every buffer handed out gets a fresh
 * serial from a process-wide counter. A ChangeHistory records, per serial, the previous serial and
 * the areas that differed, so changedSince can tell a consumer what changed since a serial it saw.
 * The pool must be owned by a shared_ptr, as make ensures, because each pooled buffer it hands out
 * holds a weak reference back to it.
 */
#include "kavio/common/PixelBuffer.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace kavio {

void PixelBuffer::renewSerial() {
    static std::atomic<uint64_t> next{1};
    // Relaxed order suffices because serials are only compared for equality, never used to order
    // other memory.
    serial_ = next.fetch_add(1, std::memory_order_relaxed);
}

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow ? bytesPerRow : static_cast<size_t>(width) * 4) {
    // A row must hold width*4 bytes: width 100 gives a default of 400, and a bytesPerRow of 300
    // throws.
    if (width < 0 || height < 0 || bytesPerRow_ < static_cast<size_t>(width) * 4)
        throw std::invalid_argument("invalid pixel buffer geometry");
    data_.resize(bytesPerRow_ * static_cast<size_t>(height));
    base_ = data_.data();
    renewSerial();
}

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* pixels, std::function<void()> release)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow ? bytesPerRow : static_cast<size_t>(width) * 4),
      base_(pixels),
      release_(std::move(release)) {
    if (width < 0 || height < 0 || bytesPerRow_ < static_cast<size_t>(width) * 4) {
        // The destructor does not run when a constructor throws, so the wrapped pixels are
        // released here instead.
        if (release_) release_();
        throw std::invalid_argument("invalid pixel buffer geometry");
    }
    renewSerial();
}

PixelBuffer::~PixelBuffer() {
    if (release_) release_();
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, size_t capacity) {
    return make(width, height, capacity, nullptr);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, size_t capacity, Allocator allocator) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, capacity, std::move(allocator)));
}

PixelBufferPool::PixelBufferPool(int width, int height, size_t capacity, Allocator allocator)
    : width_(width), height_(height), capacity_(capacity), allocator_(std::move(allocator)) {
    if (!allocator_) allocator_ = [w = width, h = height] { return std::make_unique<PixelBuffer>(w, h); };
}

PixelBufferRef PixelBufferPool::acquire() { return take(false); }

PixelBufferRef PixelBufferPool::tryAcquire() { return take(true); }

PixelBufferRef PixelBufferPool::take(bool bounded) {
    std::unique_ptr<PixelBuffer> buffer;
    bool pooled = false;
    {
        std::lock_guard lk(mutex_);
        if (!idle_.empty()) {
            buffer = std::move(idle_.back());
            idle_.pop_back();
            pooled = true;
        } else if (created_ < capacity_) {
            ++created_;
            pooled = true;
        } else if (bounded) {
            return nullptr;
        }
    }
    if (!buffer) {
        try {
            buffer = allocator_();
        } catch (...) {
            // Gives the reserved slot back so that a failed allocation does not shrink the pool
            // for good.
            if (pooled) {
                std::lock_guard lk(mutex_);
                --created_;
            }
            throw;
        }
    }
    // Recycled buffers get a new serial too, so a serial names one hand-out, not one piece of
    // memory.
    buffer->renewSerial();
    // At capacity, acquire still allocates, but that buffer is not pooled and never joins idle_.
    if (!pooled) return PixelBufferRef(buffer.release());
    // The buffer returns to the pool if the pool still exists, else it is freed.
    std::weak_ptr<PixelBufferPool> weak = weak_from_this();
    return PixelBufferRef(buffer.release(), [weak](PixelBuffer* b) {
        if (auto pool = weak.lock()) pool->recycle(b);
        else delete b;
    });
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
    std::lock_guard lk(mutex_);
    idle_.emplace_back(buffer);
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard lk(mutex_);
    return idle_.size();
}

std::optional<std::vector<PixelBuffer::Area>> PixelBuffer::changedSince(uint64_t earlierSerial) const {
    // Equal serials mean no change; with no history attached, the change is unknown and reported
    // as nullopt.
    if (earlierSerial == serial_) return std::vector<Area>{};
    if (!changes_) return std::nullopt;
    return changes_->since(serial_, earlierSerial);
}

void ChangeHistory::record(uint64_t serial, uint64_t previous, std::optional<Areas> changed) {
    std::lock_guard lk(mutex_);
    // Only the newest depth_ steps are kept; older ones drop off the front.
    steps_.push_back({serial, previous, std::move(changed)});
    while (steps_.size() > depth_) steps_.pop_front();
}

std::optional<ChangeHistory::Areas> ChangeHistory::since(uint64_t serial, uint64_t earlier) const {
    std::lock_guard lk(mutex_);
    Areas out;
    // Newest first, each step back to the picture before it.
    for (size_t guard = 0; serial != earlier; ++guard) {
        auto it = std::find_if(steps_.rbegin(), steps_.rend(), [&](const Step& s) { return s.serial == serial; });
        // The walk fails when a step has fallen out of the history, when a step's areas are
        // unknown, or after more than depth_ + 1 steps, which also stops a loop of previous links.
        // Steps 5 (from 3, areas A) and 7 (from 5, areas B) give since(7, 3) = B then A.
        if (it == steps_.rend() || !it->changed || guard > depth_) return std::nullopt;
        out.insert(out.end(), it->changed->begin(), it->changed->end());
        serial = it->previous;
    }
    // Too many areas collapse into one bounding box: (0,0,10,10) and (50,20,5,5) become
    // (0,0,55,25).
    if (out.size() > kMaxAreas) {
        int x0 = out[0].x, y0 = out[0].y, x1 = out[0].x + out[0].width, y1 = out[0].y + out[0].height;
        for (const auto& a : out) {
            x0 = std::min(x0, a.x);
            y0 = std::min(y0, a.y);
            x1 = std::max(x1, a.x + a.width);
            y1 = std::max(y1, a.y + a.height);
        }
        out = {PixelBuffer::Area{x0, y0, x1 - x0, y1 - y0}};
    }
    return out;
}

}  // namespace kavio
