// Whether a segment file can be read back as video, and what of a
// fragmented one survived its writer.
#include "drivers/ffmpeg/MediaProbe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/ffmpeg/FFmpeg.h"
#include "drivers/ffmpeg/MovieReader.h"

namespace kavio {
namespace ffmpeg {

bool hasVideoStream(const std::filesystem::path& path) {
    ffmpeg::initialize();  // a corrupt file is an expected answer: FFmpeg's complaints go to the debug log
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

namespace {

// The caller's descriptor as FFmpeg input. A read that fails is remembered:
// demuxers report a short read as damaged data, which it is not.
struct DescriptorInput {
    int fd = -1;
    int64_t position = 0;
    int readError = 0;
};

int readDescriptor(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<DescriptorInput*>(opaque);
    ssize_t n;
    do n = ::pread(in->fd, buf, static_cast<size_t>(size), static_cast<off_t>(in->position));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        in->readError = errno;
        return AVERROR(errno);
    }
    if (n == 0) return AVERROR_EOF;
    in->position += n;
    return static_cast<int>(n);
}

int64_t seekDescriptor(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<DescriptorInput*>(opaque);
    struct stat st {};
    if (whence & AVSEEK_SIZE) {
        if (::fstat(in->fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: break;
        case SEEK_CUR: offset += in->position; break;
        case SEEK_END:
            if (::fstat(in->fd, &st) != 0) return AVERROR(errno);
            offset += st.st_size;
            break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    in->position = offset;
    return offset;
}

struct CustomInput {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    ~CustomInput() {
        if (format) avformat_close_input(&format);  // does not free a custom pb
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

bool isResourceError(int code) {
    return code == AVERROR(ENOMEM) || code == AVERROR(EMFILE) || code == AVERROR(ENFILE) || code == AVERROR(EIO) ||
           code == AVERROR(EAGAIN) || code == AVERROR(EINTR);
}

bool readAt(int fd, uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

uint64_t bigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

FragmentScan scanFragments(int fd) {
    FragmentScan scan;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return scan;
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t pos = 0;
    bool pendingMoof = false;
    while (pos + 8 <= fileSize) {
        uint8_t header[16];
        if (!readAt(fd, pos, header, 8)) break;
        uint64_t size = bigEndian(header, 4);
        uint64_t headerSize = 8;
        char type[5] = {};
        std::memcpy(type, header + 4, 4);
        if (size == 1) {
            if (pos + 16 > fileSize || !readAt(fd, pos + 8, header + 8, 8)) break;
            size = bigEndian(header + 8, 8);
            headerSize = 16;
        }
        // Size 0 ("to the end of the file") is never written by the segment
        // writer; zeros there are a torn write.
        if (size < headerSize || size > fileSize - pos) break;
        const uint64_t end = pos + size;
        if (!std::strcmp(type, "moov")) {
            scan.hasMovieHeader = true;
            scan.completeLength = end;
        } else if (!std::strcmp(type, "moof")) {
            if (!scan.hasMovieHeader) break;
            pendingMoof = true;
        } else if (!std::strcmp(type, "mdat")) {
            if (pendingMoof) {
                ++scan.completeFragments;
                scan.completeLength = end;
                pendingMoof = false;
            }
        } else if (!std::strcmp(type, "mfra")) {
            if (!pendingMoof) scan.completeLength = end;
            break;
        } else if (!scan.hasMovieHeader && !pendingMoof) {
            scan.completeLength = end;  // ftyp, free and the like before the header
        }
        pos = end;
    }
    if (!scan.hasMovieHeader) scan.completeLength = 0;
    return scan;
}

VideoFileCheck checkVideoFile(int fd) {
    using R = VideoFileCheck::Result;
    initialize();  // a damaged file is an expected answer: FFmpeg's complaints go to the debug log
    DescriptorInput in;
    in.fd = fd;
    CustomInput input;
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) return {R::failed, std::strerror(ENOMEM)};
    input.io = avio_alloc_context(buffer, kBufferSize, 0, &in, &readDescriptor, nullptr, &seekDescriptor);
    if (!input.io) {
        av_free(buffer);
        return {R::failed, std::strerror(ENOMEM)};
    }
    input.format = avformat_alloc_context();
    if (!input.format) return {R::failed, std::strerror(ENOMEM)};
    input.format->pb = input.io;
    input.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    auto judged = [&](int rc) -> VideoFileCheck {
        if (in.readError) return {R::failed, std::strerror(in.readError)};
        if (isResourceError(rc)) return {R::failed, errorText(rc)};
        return {R::invalid, errorText(rc)};
    };
    int rc = avformat_open_input(&input.format, "", nullptr, nullptr);
    if (rc < 0) return judged(rc);  // the context is freed on failure
    // Container headers (a QuickTime movie's track list) name the streams;
    // probing packets is only needed where the header says nothing.
    if (input.format->nb_streams == 0) {
        rc = avformat_find_stream_info(input.format, nullptr);
        if (rc < 0) return judged(rc);
    }
    if (in.readError) return {R::failed, std::strerror(in.readError)};
    for (unsigned i = 0; i < input.format->nb_streams; ++i)
        if (input.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return {R::video, {}};
    return {R::invalid, "no video track"};
}

std::vector<int64_t> videoFrameTimes(const std::filesystem::path& path) {
    MovieReader reader(path);
    return reader.frameTimes();
}

}  // namespace ffmpeg
}  // namespace kavio
