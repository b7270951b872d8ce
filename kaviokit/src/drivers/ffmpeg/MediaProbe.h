#pragma once
// What crash repair needs to know about a segment file. Private to the library.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavio::ffmpeg {

// The end of a fragmented QuickTime movie's last complete fragment: the
// header (ftyp, moov) followed by moof+mdat pairs, each box whole. A writer
// that died mid-fragment leaves a tail that this leaves out.
struct FragmentScan {
    bool hasMovieHeader = false;
    int completeFragments = 0;
    uint64_t completeLength = 0;  // bytes up to the end of the last whole fragment (or trailer)
};
// True when FFmpeg can open the file and finds a video stream in it.
bool hasVideoStream(const std::filesystem::path& path);

// Reads box headers from an open descriptor. Never throws.
FragmentScan scanFragments(int fd);

// What FFmpeg made of a segment file the caller opened.
struct VideoFileCheck {
    enum class Result {
        video,    // a movie with a video track
        invalid,  // read and found not to be one: damaged, cut short, another format, no video track
        failed,   // could not be judged: a read failed or memory ran out; says nothing about the file
    };
    Result result = Result::failed;
    std::string reason;  // FFmpeg's or the system's words when not video
};
// Reads the file through the descriptor with pread (its offset is left
// alone). Never throws.
VideoFileCheck checkVideoFile(int fd);

// Presentation times (1/600 ticks) of every video frame of a movie, in file
// order. Throws ffmpeg::Failure when the file cannot be read as video.
std::vector<int64_t> videoFrameTimes(const std::filesystem::path& path);

}  // namespace kavio::ffmpeg
