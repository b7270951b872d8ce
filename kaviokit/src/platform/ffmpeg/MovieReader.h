#pragma once
// Reads pictures back from a movie file: seeks to the nearest preceding key
// frame and decodes forward to the requested time. No process is spawned.
// One reader per request; not thread-safe.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kavio/common/Image.h"
#include "platform/ffmpeg/FFmpeg.h"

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
        int64_t toleranceTicks = 0;  // 0: the frame shown at that time; else any frame this close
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
    InputPtr input_;
    int streamIndex_ = -1;
};

}  // namespace kavio::ffmpeg
