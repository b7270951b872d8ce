#include "drivers/ffmpeg/MovieReader.h"

#include <algorithm>
#include <cmath>

#include "drivers/ffmpeg/MovieWriter.h"

namespace kavio::ffmpeg {
namespace fs = std::filesystem;

namespace {

bool isBT601(const AVFrame* f) {
    return f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M;
}

}  // namespace

MovieReader::MovieReader(const fs::path& path) {
    initialize();
    AVFormatContext* ctx = nullptr;
    int rc = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
    if (rc < 0) throw OpenFailure(Stage::open, errorText(rc));
    input_.reset(ctx);
    // A QuickTime header names its tracks and their parameters; probing
    // packets is only needed where it says nothing.
    bool known = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const auto* par = ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0 && par->height > 0) known = true;
    }
    if (!known) {
        rc = avformat_find_stream_info(ctx, nullptr);
        if (rc < 0) throw OpenFailure(Stage::tracks, errorText(rc));
    }
    streamIndex_ = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (streamIndex_ < 0) throw OpenFailure(Stage::noVideo, "no video track");
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex_) ctx->streams[i]->discard = AVDISCARD_ALL;
}

int MovieReader::width() const { return input_->streams[streamIndex_]->codecpar->width; }
int MovieReader::height() const { return input_->streams[streamIndex_]->codecpar->height; }

std::vector<int64_t> MovieReader::frameTimes() {
    forgetPosition();
    if (av_seek_frame(input_.get(), streamIndex_, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        throw Failure("Cannot rewind");
    AVStream* st = input_->streams[streamIndex_];
    std::vector<int64_t> times;
    auto packet = makePacket();
    for (;;) {
        int rc = av_read_frame(input_.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) fail("Cannot read packet", rc);
        if (packet->stream_index == streamIndex_) {
            int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            times.push_back(av_rescale_q(pts, st->time_base, AVRational{1, kTimescale}));
        }
        av_packet_unref(packet.get());
    }
    return times;
}

namespace {

int64_t presentationTime(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

}  // namespace

void MovieReader::openDecoder(bool preview) {
    codec_.reset();
    forgetPosition();
    AVStream* st = input_->streams[streamIndex_];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) throw Failure("No decoder for the video track");
    CodecContextPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) throw std::bad_alloc();
    int rc = avcodec_parameters_to_context(codec.get(), st->codecpar);
    if (rc < 0) fail("Cannot set decoder parameters", rc);
    // A preview skips the in-loop filter (its drift is invisible once scaled
    // down) and decodes on the calling thread: thumbnails are requested many
    // at a time, and decoder threads cost more to start than they save on
    // the few frames after a key frame. A single full picture may use every core.
    codec->thread_count = preview ? 1 : 0;
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (preview) codec->skip_loop_filter = AVDISCARD_ALL;
    codec->pkt_timebase = st->time_base;
    rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) fail("Cannot open decoder", rc);
    codec_ = std::move(codec);
    preview_ = preview;
}

void MovieReader::forgetPosition() {
    previous_.reset();
    current_.reset();
    endOfFile_ = drained_ = false;
}

int64_t MovieReader::keyFrameAtOrBefore(int64_t target) const {
    AVStream* st = input_->streams[streamIndex_];
    const int index = av_index_search_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* entry = index >= 0 ? avformat_index_get_entry(st, index) : nullptr;
    return entry ? entry->timestamp : INT64_MIN;
}

void MovieReader::seek(int64_t target) {
    forgetPosition();
    // Nearest key frame at or before the time; a time before the first
    // frame finds nothing to seek to and decoding starts at the beginning.
    if (av_seek_frame(input_.get(), streamIndex_, target, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(input_.get(), streamIndex_, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    avcodec_flush_buffers(codec_.get());
}

// Moves the position one frame on; false when the file has no more.
bool MovieReader::decodeNext() {
    auto packet = makePacket();
    for (;;) {
        if (drained_) return false;
        auto frame = makeFrame();
        int rc = avcodec_receive_frame(codec_.get(), frame.get());
        if (rc == 0) {
            previous_ = std::move(current_);
            current_ = std::move(frame);
            return true;
        }
        if (rc == AVERROR_EOF) {
            drained_ = true;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) fail("Decoding failed", rc);
        if (endOfFile_) {
            drained_ = true;
            return false;
        }
        rc = av_read_frame(input_.get(), packet.get());
        if (rc == AVERROR_EOF) {
            avcodec_send_packet(codec_.get(), nullptr);
            endOfFile_ = true;
            continue;
        }
        if (rc < 0) fail("Cannot read packet", rc);
        if (packet->stream_index == streamIndex_) {
            rc = avcodec_send_packet(codec_.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN)) fail("Decoding failed", rc);
        } else {
            av_packet_unref(packet.get());
        }
    }
}

Image MovieReader::imageAt(const Request& request) {
    AVStream* st = input_->streams[streamIndex_];
    const AVRational ticksBase{1, kTimescale};
    const int64_t target = av_rescale_q(request.ticks, ticksBase, st->time_base);
    const int64_t tolerance = av_rescale_q(request.toleranceTicks, ticksBase, st->time_base);
    try {
        if (!codec_ || preview_ != request.preview) openDecoder(request.preview);
        // Decoding on from the current position is right whenever the
        // picture asked for is not behind it; it is cheaper unless a key
        // frame lies between the position and the time.
        bool decodeOn = false;
        if (current_) {
            const int64_t at = presentationTime(current_.get());
            if (at <= target) decodeOn = keyFrameAtOrBefore(target) <= at;
            else decodeOn = previous_ && presentationTime(previous_.get()) <= target;
        }
        if (!decodeOn) seek(target);
        for (;;) {
            if (current_) {
                const int64_t at = presentationTime(current_.get());
                if (at == target) return convert(current_.get(), request);
                // Past the time: the frame shown then is the one before, or
                // this one when the time comes before every frame. Within
                // the tolerance the nearer of the two is taken. An earlier
                // frame within the tolerance is never taken while the one
                // shown at the time is still ahead: a stored frame's time is
                // exactly its picture's, and the picture before it is
                // another one.
                if (at > target) {
                    const bool before = previous_ && presentationTime(previous_.get()) <= target;
                    const bool nearerAfter = before && tolerance > 0 && at - target <= tolerance &&
                                             at - target < target - presentationTime(previous_.get());
                    return convert(before && !nearerAfter ? previous_.get() : current_.get(), request);
                }
            }
            if (!decodeNext()) {
                // The time is after the last frame, which is the one shown.
                if (current_) return convert(current_.get(), request);
                throw Failure("No frame at " + std::to_string(request.ticks) + "/600 s");
            }
        }
    } catch (...) {
        // A failed decode leaves the decoder in an unknown state.
        codec_.reset();
        forgetPosition();
        throw;
    }
}

Image MovieReader::convert(const AVFrame* frame, const Request& request) {
    int w = frame->width, h = frame->height;
    if (request.cropWidth > 0 && request.cropWidth <= w) w = request.cropWidth;
    if (request.cropHeight > 0 && request.cropHeight <= h) h = request.cropHeight;
    int outW = w, outH = h;
    if (request.maxSize > 0 && (w > request.maxSize || h > request.maxSize)) {
        double scale = std::min(static_cast<double>(request.maxSize) / w, static_cast<double>(request.maxSize) / h);
        outW = std::max(1, static_cast<int>(std::lround(w * scale)));
        outH = std::max(1, static_cast<int>(std::lround(h * scale)));
    }
    // Same size: the plain conversion (SIMD); smaller: area averaging keeps thin strokes.
    int flags = (outW == w && outH == h) ? SWS_BILINEAR : SWS_AREA;
    SwsPtr sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), outW, outH, AV_PIX_FMT_BGRA, flags,
                              nullptr, nullptr, nullptr));
    if (!sws) throw Failure("Cannot create colour converter");
    const int* table = sws_getCoefficients(isBT601(frame) ? SWS_CS_ITU601 : SWS_CS_ITU709);
    sws_setColorspaceDetails(sws.get(), table, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    Image image(outW, outH);
    uint8_t* dst[1] = {image.pixels.data()};
    const int dstStride[1] = {static_cast<int>(image.bytesPerRow())};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride);
    return image;
}

}  // namespace kavio::ffmpeg
