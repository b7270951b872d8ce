#pragma once
// Owners for FFmpeg handles and the few helpers every FFmpeg user of the
// library shares. Private to the library.

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kavio::ffmpeg {

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

FramePtr makeFrame();
PacketPtr makePacket();

// FFmpeg's text for an AVERROR code.
std::string errorText(int code);

// A failed FFmpeg step: the text names the step and FFmpeg's reason.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& step, int code);

// Routes FFmpeg's own log lines to the library log (category "FFmpeg",
// warnings and errors at debug level: a damaged file is an expected answer
// whose reason the caller reports). Idempotent; every FFmpeg user calls it.
void initialize();

}  // namespace kavio::ffmpeg
