#pragma once
// A picture as screen capture delivers it: 4-byte BGRA pixels, rows
// bytesPerRow() apart. Shared by reference (PixelBufferRef); buffers from a
// PixelBufferPool go back to the pool when the last reference drops.
//
// Thread-safety: the pixels may be read by many threads between
// lockForReading() and unlockForReading(); the producer writes only while it
// holds the sole reference (before handing the buffer out).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace kavio {

class ChangeHistory;

class PixelBuffer {
public:
    PixelBuffer(int width, int height, size_t bytesPerRow = 0);
    // Pixels in memory the buffer does not allocate (a shared-memory segment
    // the X server writes into); `release` runs when the buffer is destroyed.
    // A null `pixels` makes a buffer without a base address.
    PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* pixels, std::function<void()> release);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    const uint8_t* baseAddress() const { return base_; }
    // Writing access makes the buffer hold another picture (a new serial).
    uint8_t* mutableBaseAddress() {
        renewSerial();
        return base_;
    }
    const uint8_t* row(int y) const { return base_ + static_cast<size_t>(y) * bytesPerRow_; }
    uint8_t* mutableRow(int y) {
        renewSerial();
        return base_ + static_cast<size_t>(y) * bytesPerRow_;
    }

    // Which picture the buffer holds: a number no other picture of this
    // process had, given when the buffer is made, written through or handed
    // out again by its pool. The same serial on two cycles means the display
    // sent nothing new in between, and the work already done for that
    // picture (colour conversion, duplicate test) need not be done again.
    uint64_t serial() const { return serial_; }
    // For producers that write the pixels some other way (a shared-memory
    // segment another process fills).
    void renewSerial();
    size_t byteCount() const { return base_ ? bytesPerRow_ * static_cast<size_t>(height_) : 0; }

    // Where a drawn pointer covers the picture, in its pixels; empty (width 0)
    // when none was drawn. The duplicate test leaves it out: a pointer that
    // moved is no new content. Set by whoever draws it, with the pixels.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };
    const Area& pointerArea() const { return pointerArea_; }
    void setPointerArea(Area area) { pointerArea_ = area; }

    // Where this picture differs from an earlier picture of the same
    // stream (by its serial), as the source was told it (a compositor's
    // damage regions): outside these areas the two are the same picture.
    // Empty for the same picture; absent when the source cannot say.
    std::optional<std::vector<Area>> changedSince(uint64_t earlierSerial) const;
    // Set by the producer with the pixels; the history knows this serial.
    void setChangeHistory(std::shared_ptr<const ChangeHistory> history) { changes_ = std::move(history); }
    const std::shared_ptr<const ChangeHistory>& changeHistory() const { return changes_; }

    void lockForReading() const { lock_.lock_shared(); }
    void unlockForReading() const { lock_.unlock_shared(); }
    void lockForWriting() { lock_.lock(); }
    void unlockForWriting() { lock_.unlock(); }

    // Reads hold the read lock for their scope.
    class ReadLock {
    public:
        explicit ReadLock(const PixelBuffer& b) : b_(b) { b_.lockForReading(); }
        ~ReadLock() { b_.unlockForReading(); }
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;

    private:
        const PixelBuffer& b_;
    };

private:
    int width_;
    int height_;
    size_t bytesPerRow_;
    std::vector<uint8_t> data_;
    uint8_t* base_ = nullptr;
    std::function<void()> release_;
    Area pointerArea_;
    std::shared_ptr<const ChangeHistory> changes_;
    uint64_t serial_ = 0;
    mutable std::shared_mutex lock_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// What changed from each of a stream's last pictures to the next, as its
// source was told (a compositor's damage regions), so that a consumer that
// judged an earlier picture can look only where something changed since.
// Thread-safe.
class ChangeHistory {
public:
    using Areas = std::vector<PixelBuffer::Area>;
    static constexpr size_t kMaxAreas = 64;  // beyond: their bounding box

    explicit ChangeHistory(size_t depth = 32) : depth_(depth) {}
    // The picture `serial` follows the picture `previous`; `changed` is
    // where they differ, absent when unknown (anything may have).
    void record(uint64_t serial, uint64_t previous, std::optional<Areas> changed);
    // Where `serial` differs from the earlier `earlier`: the areas of every
    // step between them; absent when a step is unknown or no longer kept.
    std::optional<Areas> since(uint64_t serial, uint64_t earlier) const;

private:
    struct Step {
        uint64_t serial = 0, previous = 0;
        std::optional<Areas> changed;
    };
    const size_t depth_;
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
};

// A small pool of equally sized buffers, so a stream at 10 frames/s does not
// allocate 8 MB per frame. acquire() hands out a free buffer or a new one while
// fewer than `capacity` exist; beyond that it allocates one that is not kept.
// tryAcquire() instead answers nothing when all `capacity` buffers are out, so
// a producer can bound the frames in flight (a stream's queue depth).
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Makes one new buffer of the pool's size; may throw.
    using Allocator = std::function<std::unique_ptr<PixelBuffer>()>;

    static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t capacity);
    static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t capacity, Allocator allocator);
    PixelBufferRef acquire();
    PixelBufferRef tryAcquire();
    int width() const { return width_; }
    int height() const { return height_; }
    size_t capacity() const { return capacity_; }
    size_t idleCount() const;

private:
    PixelBufferPool(int width, int height, size_t capacity, Allocator allocator);
    PixelBufferRef take(bool bounded);
    void recycle(PixelBuffer* buffer);
    int width_, height_;
    size_t capacity_;
    Allocator allocator_;
    size_t created_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> idle_;
};

}  // namespace kavio
