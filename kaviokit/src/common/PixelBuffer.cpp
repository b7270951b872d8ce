#include "kavio/common/PixelBuffer.h"

#include <atomic>
#include <stdexcept>

namespace kavio {

void PixelBuffer::renewSerial() {
    static std::atomic<uint64_t> next{1};
    serial_ = next.fetch_add(1, std::memory_order_relaxed);
}

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow ? bytesPerRow : static_cast<size_t>(width) * 4) {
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
            if (pooled) {
                std::lock_guard lk(mutex_);
                --created_;
            }
            throw;
        }
    }
    buffer->renewSerial();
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

}  // namespace kavio
