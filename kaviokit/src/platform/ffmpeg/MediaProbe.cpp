// Whether a segment file can be read back as video.
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace kavio {

bool isReadableVideoFile(const std::filesystem::path& path) {
    av_log_set_level(AV_LOG_QUIET);  // a corrupt file is an expected answer, not noise
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
    bool hasVideo = false;
    // Container headers (a QuickTime movie's track list) name the streams;
    // probing packets is only needed where the header says nothing.
    if (ctx->nb_streams == 0 && avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        return false;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) hasVideo = true;
    avformat_close_input(&ctx);
    return hasVideo;
}

}  // namespace kavio
