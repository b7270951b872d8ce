#include "drivers/ffmpeg/MovieWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "kavio/common/Log.h"
#include "drivers/ffmpeg/ColorConversion.h"
#include "drivers/ffmpeg/H264Repeats.h"

namespace kavio::ffmpeg {
namespace fs = std::filesystem;
using VideoCodec = Codec;

namespace {

constexpr Logger kLog(kKitSubsystem, "MovieWriter");

// Rate control: constant quality (qcomp=1: the same quantizer for every
// picture, so a repeated screen costs a few hundred bytes instead of being
// refined frame after frame), below the bit-rate ceiling set as VBV. Chosen
// on text-heavy desktop pictures with bench/video_bench. x264 "fast": an
// uneven multi-hexagon search over 64 pixels finds scrolled text (a scroll
// otherwise costs as much as a new window). A low scene-cut threshold makes
// a key frame only where the whole screen changes (another window), where a
// predicted picture costs nearly as much anyway; the fixed interval restarts
// there, and reading a picture back decodes from a nearer key frame. At the
// default threshold scrolls became key frames too (+40% bytes). One
// reference picture: a second one saved under 1% of bytes and cost 11 MB of
// memory per display, and with one the writer can write repeated pictures
// itself (H264Repeats). x265 needs
// 8x8 coding units and transform skip to keep small glyphs legible and stays
// both larger and slower.
struct EncoderTuning {
    const char* encoder;
    const char* preset;
    const char* tune;
    int crf;
    const char* params;  // x265-params / x264-params
};

EncoderTuning tuningFor(VideoCodec codec) {
    if (codec == VideoCodec::hevc)
        return {"libx265", "ultrafast", "zerolatency", 24,
                "log-level=none:qcomp=1.0:ctu=16:min-cu-size=8:tskip=1"};
    return {"libx264", "fast", "zerolatency", 23, "qcomp=1.0:me=umh:merange=64:scenecut=15:ref=1"};
}

int writeToFile(void* opaque, uint8_t* buf, int size) {
    int fd = static_cast<FileDescriptor*>(opaque)->get();
    int left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, buf, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        buf += n;
        left -= static_cast<int>(n);
    }
    return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
    int fd = static_cast<FileDescriptor*>(opaque)->get();
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

std::string errnoText(int e) { return std::strerror(e); }

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// An encoder context opened with the tuning above for pictures of the
// given (even) size. Throws Failure.
CodecContextPtr openEncoder(const MovieSettings& settings, int width, int height, bool globalHeader) {
    auto tuning = tuningFor(settings.codec);
    if (!settings.preset.empty()) tuning.preset = settings.preset.c_str();
    if (settings.crf >= 0) tuning.crf = settings.crf;
    if (!settings.params.empty()) tuning.params = settings.params.c_str();
    const AVCodec* encoder = avcodec_find_encoder_by_name(tuning.encoder);
    if (!encoder) throw Failure(std::string("Encoder not available: ") + tuning.encoder);

    CodecContextPtr codec(avcodec_alloc_context3(encoder));
    if (!codec) throw std::bad_alloc();
    AVCodecContext* c = codec.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kTimescale};
    c->framerate = av_d2q(settings.expectedFrameRate, 1000);
    c->gop_size = settings.keyFrameInterval;
    c->max_b_frames = 0;
    c->rc_max_rate = settings.bitRate;
    c->rc_buffer_size = static_cast<int>(settings.bitRate * 2);
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->sample_aspect_ratio = AVRational{1, 1};
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A recorder's picture every few seconds needs no slice threads; each
    // thread costs its own buffers (6 MB with two displays) and wake-ups.
    // Imports, which encode as fast as they can, keep them.
    if (settings.expectedFrameRate <= 1.0) c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", tuning.preset, 0);
    av_opt_set(c->priv_data, "tune", tuning.tune, 0);
    av_opt_set_double(c->priv_data, "crf", tuning.crf, 0);
    if (*tuning.params)
        av_opt_set(c->priv_data, settings.codec == VideoCodec::hevc ? "x265-params" : "x264-params",
                   tuning.params, 0);
    if (settings.codec == VideoCodec::hevc) av_opt_set(c->priv_data, "profile", "main", 0);
    int rc = avcodec_open2(c, encoder, nullptr);
    if (rc < 0) fail(std::string("Cannot open ") + tuning.encoder, rc);
    return codec;
}

}  // namespace

int64_t ticksForMilliseconds(int64_t ms) { return floorDiv(ms * kTimescale, 1000); }
int64_t millisecondsForTicks(int64_t ticks) { return -floorDiv(-ticks * 1000, kTimescale); }

// The muxer and its I/O context over our own descriptor.
struct MovieWriter::Output {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    ~Output() {
        if (format) avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

std::optional<std::string> encoderProblem(Codec codec) {
    initialize();
    MovieSettings settings;
    settings.codec = codec;
    try {
        openEncoder(settings, 64, 64, true);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

MovieWriter::MovieWriter(const fs::path& path, const MovieSettings& settings)
    : path_(path), settings_(settings) {
    initialize();
    if (settings.width <= 0 || settings.height <= 0) throw Failure("Invalid size");
    codedWidth_ = (settings.width + 1) & ~1;
    codedHeight_ = (settings.height + 1) & ~1;

    // The file is created and locked before anything is written. A repair
    // pass that removed it between open and lock is detected by its link
    // count and the file is made again.
    for (int attempt = 0;; ++attempt) {
        fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_) throw Failure("Cannot create " + path.filename().string() + ": " + errnoText(errno));
        int rc;
        do rc = ::flock(fd_.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat st {};
        if (rc == 0 && ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0) break;
        int e = errno;
        fd_.reset();
        if (rc != 0) throw Failure("Cannot lock " + path.filename().string() + ": " + errnoText(e));
        if (attempt == 2) throw Failure("File removed while being created: " + path.filename().string());
    }

    try {
        out_ = std::make_unique<Output>();
        int rc = avformat_alloc_output_context2(&out_->format, nullptr, "mov", nullptr);
        if (rc < 0 || !out_->format) fail("Cannot create QuickTime muxer", rc);
        constexpr int kBufferSize = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        if (!buffer) throw std::bad_alloc();
        out_->io = avio_alloc_context(buffer, kBufferSize, 1, &fd_, nullptr, &writeToFile, &seekInFile);
        if (!out_->io) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        out_->format->pb = out_->io;
        out_->format->flags |= AVFMT_FLAG_CUSTOM_IO;

        codec_ = openEncoder(settings, codedWidth_, codedHeight_,
                             (out_->format->oformat->flags & AVFMT_GLOBALHEADER) != 0);
        AVCodecContext* c = codec_.get();

        stream_ = avformat_new_stream(out_->format, nullptr);
        if (!stream_) throw std::bad_alloc();
        rc = avcodec_parameters_from_context(stream_->codecpar, c);
        if (rc < 0) fail("Cannot set stream parameters", rc);
        stream_->time_base = c->time_base;
        // "hvc1" lets common players open HEVC in QuickTime movies.
        if (settings.codec == VideoCodec::hevc) stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

        frame_ = makeFrame();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = codedWidth_;
        frame_->height = codedHeight_;
        frame_->color_range = AVCOL_RANGE_MPEG;
        frame_->colorspace = AVCOL_SPC_BT709;
        frame_->color_primaries = AVCOL_PRI_BT709;
        frame_->color_trc = AVCOL_TRC_BT709;
        rc = av_frame_get_buffer(frame_.get(), 0);
        if (rc < 0) fail("Cannot allocate frame", rc);
        packet_ = makePacket();
        if (settings.codec == VideoCodec::h264) {
            repeats_ = std::make_unique<H264Repeats>(c->extradata, static_cast<size_t>(std::max(c->extradata_size, 0)));
            if (!repeats_->usable()) {
                kLog.debug("Repeated pictures go through the encoder: %s", repeats_->unusable().c_str());
                repeats_.reset();
            }
        }
    } catch (...) {
        // The file was made (O_EXCL) and locked here: it is ours to remove.
        ::unlink(path.c_str());
        closeFile();
        throw;
    }
}

void MovieWriter::start() {
    if (status_ != Status::unknown) throw Failure("Writer already started");
    AVDictionary* options = nullptr;
    // Fragments that stay readable when the writer dies; +delay_moov lets the
    // header describe a first frame that does not sit at time 0.
    av_dict_set(&options, "movflags", "+frag_every_frame+empty_moov+default_base_moof+delay_moov", 0);
    av_dict_set_int(&options, "video_track_timescale", kTimescale, 0);
    int rc = avformat_write_header(out_->format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        status_ = Status::failed;
        error_ = errorText(rc);
        throw Failure(error_);
    }
    avio_flush(out_->format->pb);
    if (out_->format->pb->error < 0) {
        status_ = Status::failed;
        error_ = errorText(out_->format->pb->error);
        throw Failure(error_);
    }
    status_ = Status::writing;
}

MovieWriter::~MovieWriter() { closeFile(); }

void MovieWriter::closeFile() {
    out_.reset();
    fd_.reset();
}

void MovieWriter::failWith(const std::string& text) {
    status_ = Status::failed;
    error_ = text;
    throw Failure(text);
}

void MovieWriter::append(const PixelBuffer& buffer, int64_t ticks) {
    if (status_ != Status::writing) throw Failure("Writer is not writing");
    if (buffer.width() != settings_.width || buffer.height() != settings_.height)
        throw Failure("Picture size " + std::to_string(buffer.width()) + "x" + std::to_string(buffer.height()) +
                      " differs from the segment's " + std::to_string(settings_.width) + "x" +
                      std::to_string(settings_.height));
    if (ticks < 0 || ticks <= lastTicks_) throw Failure("Presentation time does not advance");

    // The picture of the previous frame again (a screen that did not
    // change). Not where a key frame is due: that one is coded whole.
    const bool repeat = framesWritten_ > 0 && buffer.serial() == lastSerial_;
    const bool keyDue = framesSinceKey_ + 1 >= codec_->gop_size || keyWanted_;
    if (repeat && !keyDue && repeats_ && repeats_->canRepeat()) {
        // Written here, not encoded: the encoder would spend a picture's
        // analysis finding that every block stayed.
        const auto coded = repeats_->repeat();
        int rc = av_new_packet(packet_.get(), static_cast<int>(coded.size()));
        if (rc < 0) failWith("Cannot make a packet: " + errorText(rc));
        std::memcpy(packet_->data, coded.data(), coded.size());
        packet_->pts = packet_->dts = ticks;
        writePacket();
        ++repeatsWritten_;
        lastTicks_ = ticks;
        ++framesWritten_;
        return;
    }

    int rc = av_frame_make_writable(frame_.get());
    if (rc < 0) failWith("Cannot reuse frame: " + errorText(rc));
    // Its converted pixels are still in frame_. Without written repeats the
    // whole frame is marked as a region of the coarsest quantizer, so that
    // the encoder settles for skipping its blocks instead of refining them.
    av_frame_remove_side_data(frame_.get(), AV_FRAME_DATA_REGIONS_OF_INTEREST);
    if (repeat && !keyDue) {
        if (AVFrameSideData* sd = av_frame_new_side_data(frame_.get(), AV_FRAME_DATA_REGIONS_OF_INTEREST,
                                                         sizeof(AVRegionOfInterest))) {
            auto* roi = reinterpret_cast<AVRegionOfInterest*>(sd->data);
            roi->self_size = sizeof(AVRegionOfInterest);
            roi->top = 0;
            roi->bottom = codedHeight_;
            roi->left = 0;
            roi->right = codedWidth_;
            roi->qoffset = AVRational{1, 1};
        }
    }
    if (!repeat) {
        PixelBuffer::ReadLock lock(buffer);
        bgraToYUV420BT709(buffer.baseAddress(), buffer.bytesPerRow(), settings_.width, settings_.height,
                          frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                          frame_->data[2], frame_->linesize[2]);
        // Odd sizes: repeat the last column and row into the padding.
        if (codedWidth_ != settings_.width)
            for (int y = 0; y < settings_.height; ++y) {
                uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0];
                row[settings_.width] = row[settings_.width - 1];
            }
        if (codedHeight_ != settings_.height)
            std::memcpy(frame_->data[0] + static_cast<ptrdiff_t>(settings_.height) * frame_->linesize[0],
                        frame_->data[0] + static_cast<ptrdiff_t>(settings_.height - 1) * frame_->linesize[0],
                        static_cast<size_t>(codedWidth_));
    }

    frame_->pts = ticks;
    // The encoder counts only the pictures it codes: with written repeats
    // among them it is told when a key frame is due (x264 makes a forced
    // key frame an IDR picture). Otherwise its own count decides.
    const bool forceKey = keyDue && (repeats_ || keyWanted_);
    frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    rc = avcodec_send_frame(codec_.get(), frame_.get());
    if (rc < 0) failWith("Encoder refused the frame: " + errorText(rc));
    writePackets();
    lastTicks_ = ticks;
    lastSerial_ = buffer.serial();
    ++framesWritten_;
}

void MovieWriter::writePackets() {
    for (;;) {
        int rc = avcodec_receive_packet(codec_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) failWith("Encoding failed: " + errorText(rc));
        if (repeats_) followEncoder();
        writePacket();
    }
}

// The encoder's picture with its frame numbers moved on past the written
// repeats. One it cannot follow ends written repeats; a key frame starts the
// pictures afresh.
void MovieWriter::followEncoder() {
    auto moved = repeats_->follow(packet_->data, static_cast<size_t>(packet_->size));
    if (!repeats_->usable()) {
        kLog.error("%s: repeated pictures go through the encoder from here: %s", path_.filename().c_str(),
                   repeats_->unusable().c_str());
        repeats_.reset();
        keyWanted_ = true;
        return;
    }
    if (!moved) return;
    PacketPtr fresh = makePacket();
    int rc = av_new_packet(fresh.get(), static_cast<int>(moved->size()));
    if (rc < 0) failWith("Cannot make a packet: " + errorText(rc));
    std::memcpy(fresh->data, moved->data(), moved->size());
    av_packet_copy_props(fresh.get(), packet_.get());
    av_packet_unref(packet_.get());
    av_packet_move_ref(packet_.get(), fresh.get());
}

void MovieWriter::writePacket() {
    AVFormatContext* fmt = out_->format;
    framesSinceKey_ = (packet_->flags & AV_PKT_FLAG_KEY) ? 0 : framesSinceKey_ + 1;
    if (packet_->flags & AV_PKT_FLAG_KEY) keyWanted_ = false;
    packet_->stream_index = stream_->index;
    // The next frame's time is unknown when this one's fragment is
    // written; the muxer takes a frame's end as the earliest time of the
    // next, so the shortest duration keeps every later time valid.
    packet_->duration = 1;
    av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
    // Each fragment states its own start time (tfdt) from the packet's,
    // instead of the muxer deriving it from the previous frame's guessed
    // duration: frames come at irregular times.
    av_opt_set(fmt->priv_data, "movflags", "+frag_discont", 0);
    int rc = av_write_frame(fmt, packet_.get());
    av_packet_unref(packet_.get());
    if (rc < 0) failWith("Cannot write frame: " + errorText(rc));
    // The frame goes out as its own fragment now, not when the next one
    // comes. The first flush of a +delay_moov movie writes only the
    // header, so the first frame takes a second one.
    for (int flushes = headerWritten_ ? 1 : 2; flushes > 0; --flushes) {
        rc = av_write_frame(fmt, nullptr);
        if (rc < 0) failWith("Cannot write fragment: " + errorText(rc));
    }
    headerWritten_ = true;
    avio_flush(fmt->pb);
    if (fmt->pb->error < 0) failWith("Cannot write to file: " + errorText(fmt->pb->error));
}

void MovieWriter::finish() {
    if (status_ != Status::writing) throw Failure(error_.empty() ? "Writer is not writing" : error_);
    int rc = avcodec_send_frame(codec_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) failWith("Cannot drain encoder: " + errorText(rc));
    writePackets();
    rc = av_write_trailer(out_->format);
    if (rc < 0) failWith("Cannot write movie trailer: " + errorText(rc));
    avio_flush(out_->format->pb);
    if (out_->format->pb->error < 0) failWith("Cannot write to file: " + errorText(out_->format->pb->error));
    if (::fsync(fd_.get()) != 0) failWith("Cannot sync file: " + errnoText(errno));
    status_ = Status::completed;
}

void MovieWriter::close() {
    out_.reset();
    if (fd_.close() != 0) throw Failure("Cannot close file: " + errnoText(errno));
}

void MovieWriter::cancel() {
    if (status_ == Status::writing || status_ == Status::unknown) status_ = Status::cancelled;
    closeFile();
}

}  // namespace kavio::ffmpeg
