#pragma once
// Writes one video segment: a fragmented QuickTime movie with one HEVC or
// H.264 track at timescale 600. Every appended frame is encoded at once (no
// lookahead, no reordering) and written as its own fragment, flushed to the
// file before append() returns, so a writer killed at any moment leaves a
// file whose complete fragments can be read back.
//
// The writer holds an exclusive advisory lock (flock) on its file from
// creation until it is closed; crash repair uses the lock to tell a live
// writer's file from a dead one's.
//
// Not thread-safe: one thread at a time (the encoder serializes).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kavio/common/FileDescriptor.h"
#include "kavio/common/PixelBuffer.h"
#include "drivers/ffmpeg/FFmpeg.h"

namespace kavio::ffmpeg {

class H264Repeats;

enum class Codec { hevc, h264 };

struct MovieSettings {
    int width = 0;   // the display's size; odd sizes are padded to even inside the stream
    int height = 0;
    Codec codec = Codec::hevc;
    int64_t bitRate = 2000000;        // a ceiling: quality-targeted rate control below it
    double expectedFrameRate = 0.5;   // frames per second announced to the encoder
    int keyFrameInterval = 150;       // at most this many frames between key frames
    // Encoder tuning; empty / negative: the values chosen for screen content.
    std::string preset;
    int crf = -1;
    std::string params;
};

// Timescale of every segment's track: 600 ticks per second.
inline constexpr int kTimescale = 600;

// Ticks of the track timeline for a millisecond offset, and the smallest
// millisecond offset that maps to a tick. The writer places a frame and the
// reader looks for it through the same mapping, so a stored offset finds
// exactly its frame.
int64_t ticksForMilliseconds(int64_t ms);
int64_t millisecondsForTicks(int64_t ticks);

// Why segments in `codec` cannot be written here (the encoder is missing
// or refuses the recorder's settings); absent when they can. Opens the
// encoder as a writer does, on a tiny picture.
std::optional<std::string> encoderProblem(Codec codec);

class MovieWriter {
public:
    // The status codes of the original movie writer, used in messages.
    enum class Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

    // Creates the file (which must not exist), locks it and opens the
    // encoder and the muxer. Throws Failure.
    MovieWriter(const std::filesystem::path& path, const MovieSettings& settings);
    // Writes the movie header; the writer is "writing" afterwards. Throws Failure.
    void start();
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Encodes the picture at `ticks` on the timeline and writes it out.
    // Ticks must increase from frame to frame and be >= 0. Throws Failure;
    // the writer is failed afterwards unless the picture itself was refused.
    void append(const PixelBuffer& buffer, int64_t ticks);

    // Drains the encoder, writes the trailer and syncs the file to disk.
    // Every step is checked; the file stays open and locked. Throws Failure.
    void finish();
    // Closes a finished file, releasing the lock (after it has been moved
    // into place, so no repair pass takes it for a dead writer's). Throws
    // Failure when the close reports an error.
    void close();
    // Closes the file as it is (the lock goes with it).
    void cancel();

    Status status() const { return status_; }
    const std::string& errorDescription() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    int64_t lastTicks() const { return lastTicks_; }
    int64_t framesWritten() const { return framesWritten_; }
    // Repeated pictures written without the encoder (H.264).
    int64_t repeatsWritten() const { return repeatsWritten_; }

private:
    struct Output;
    void writePackets();  // what the encoder has ready
    void writePacket();   // packet_, as its own fragment
    void followEncoder();
    [[noreturn]] void failWith(const std::string& text);
    void closeFile();

    std::filesystem::path path_;
    MovieSettings settings_;
    int codedWidth_ = 0, codedHeight_ = 0;
    FileDescriptor fd_;
    std::unique_ptr<Output> out_;
    CodecContextPtr codec_;
    FramePtr frame_;
    PacketPtr packet_;
    AVStream* stream_ = nullptr;
    Status status_ = Status::unknown;
    std::string error_;
    int64_t lastTicks_ = -1;
    int64_t framesWritten_ = 0;
    uint64_t lastSerial_ = 0;     // PixelBuffer::serial of the last frame's picture
    int64_t framesSinceKey_ = 0;  // frames written after the last key frame
    bool headerWritten_ = false;  // the movie header went out with the first fragment
    std::unique_ptr<H264Repeats> repeats_;  // absent: repeats go through the encoder
    int64_t repeatsWritten_ = 0;
    bool keyWanted_ = false;  // the next picture is coded as a key frame
};

}  // namespace kavio::ffmpeg
