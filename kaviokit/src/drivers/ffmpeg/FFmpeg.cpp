/*
 * Provides allocating constructors for FFmpeg handles, AVERROR text, a throwing failure helper,
 * and a one-time hook that sends FFmpeg's warnings and errors to the library log at debug level.
 */
#include "drivers/ffmpeg/FFmpeg.h"

#include <cstdio>
#include <mutex>

#include "kavio/common/Log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kavio::ffmpeg {
namespace {

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
    // Levels above AV_LOG_WARNING are more verbose and are dropped, as is everything while debug
    // logging is off.
    if (level > AV_LOG_WARNING) return;
    if (!Logger::enabled(LogLevel::debug)) return;
    static const Logger logger(kKitSubsystem, "FFmpeg");
    char line[1024];
    // A fresh prefix flag on each call lets FFmpeg put its context prefix on every line; text past
    // 1024 bytes is cut.
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) logger.debug("%s", text.c_str());
}

}  // namespace

FramePtr makeFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

PacketPtr makePacket() {
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

void fail(const std::string& step, int code) { throw Failure(step + ": " + errorText(code)); }

void initialize() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&logCallback); });
}

}  // namespace kavio::ffmpeg
