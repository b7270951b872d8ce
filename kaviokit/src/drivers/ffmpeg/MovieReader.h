#pragma once
// Reads pictures back from a movie file: seeks to the nearest preceding key
// frame and decodes forward to the requested time. No process is spawned.
// The decoder stays open between requests: a later time in the same run of
// frames decodes on from where the last request stopped instead of going
// back to a key frame. Not thread-safe; one thread uses a reader at a time.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kavio/common/Image.h"
#include "drivers/ffmpeg/FFmpeg.h"

namespace kavio::ffmpeg {

class MovieReader {
public:
    // Why a file could not be opened as video.
    enum class Stage { open, tracks, noVideo };
    class OpenFailure : public Failure {
    public:
        OpenFailure(Stage s, const std::string& text) : Failure(text), stage(s) {}
        Stage stage;
    };

    // Opens the file and finds its video track. Throws OpenFailure.
    explicit MovieReader(const std::filesystem::path& path);

    struct Request {
        int64_t ticks = 0;           // time on the 1/600 timeline
        int64_t toleranceTicks = 0;  // > 0: a frame after the time this close may stand for it when nearer
        int maxSize = 0;             // > 0: fit inside maxSize x maxSize, never enlarged
        int cropWidth = 0;           // > 0: the picture's true size inside a padded stream
        int cropHeight = 0;
        bool preview = false;        // thumbnails: cheaper decoding, a little less exact
    };
    // The frame shown at the time: the last one at or before it (the first
    // frame for a time before every frame). Throws Failure.
    Image imageAt(const Request& request);

    // Presentation times (1/600 ticks) of every frame in file order.
    std::vector<int64_t> frameTimes();

    int width() const;
    int height() const;

private:
    Image convert(const AVFrame* frame, const Request& request);
    void openDecoder(bool preview);
    void seek(int64_t target);
    bool decodeNext();
    void forgetPosition();
    int64_t keyFrameAtOrBefore(int64_t target) const;

    InputPtr input_;
    int streamIndex_ = -1;
    CodecContextPtr codec_;
    bool preview_ = false;
    // The last two frames the decoder gave, in presentation order: the
    // decoder's position. Empty after a seek.
    FramePtr previous_, current_;
    bool endOfFile_ = false;  // the demuxer is done and the decoder was told
    bool drained_ = false;    // the decoder has given its last frame
};

}  // namespace kavio::ffmpeg
