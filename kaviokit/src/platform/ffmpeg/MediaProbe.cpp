// Whether a segment file can be read back as video, and what of a
// fragmented one survived its writer.
#include "platform/ffmpeg/MediaProbe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/ffmpeg/FFmpeg.h"
#include "platform/ffmpeg/MovieReader.h"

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

std::vector<int64_t> videoFrameTimes(const std::filesystem::path& path) {
    MovieReader reader(path);
    return reader.frameTimes();
}

}  // namespace ffmpeg
}  // namespace kavio
