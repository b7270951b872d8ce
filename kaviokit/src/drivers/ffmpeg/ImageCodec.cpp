// PNG and JPEG through libavcodec's png and mjpeg codecs.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "kavio/common/ImageIO.h"
#include "kavio/common/Paths.h"
#include "drivers/ffmpeg/FFmpeg.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace kavio {
namespace {

// Visits only the alpha byte of each four-byte pixel (indexes 3, 7, 11, …) and stops at the first
// one below 255. An empty pixel buffer counts as opaque because the loop never runs. For PNG this
// decides between RGB24 and RGBA.
bool isOpaque(const Image& image) {
    for (size_t i = 3; i < image.pixels.size(); i += 4)
        if (image.pixels[i] != 255) return false;
    return true;
}

// The caller's setup runs between allocation and avcodec_open2 because the codec fields must be in
// place before the context is opened. CodecContextPtr owns the context from the start, so it is
// released if setup throws or the open fails. Open errors go through ffmpeg::fail with the codec's
// name attached.
ffmpeg::CodecContextPtr openCodec(const AVCodec* codec, const std::function<void(AVCodecContext*)>& setup) {
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    setup(ctx.get());
    int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) ffmpeg::fail(std::string("Cannot open ") + codec->name, rc);
    return ctx;
}

// PNG is written as RGB24 when every alpha byte is 255 and as RGBA otherwise. JPEG is always
// full-range 4:4:4 YUV, so it has no chroma subsampling. One converted frame is sent, the encoder
// is drained, and every packet it returns is concatenated into the result.
std::string encodeWithFFmpeg(const Image& image, ImageFileFormat format, int quality) {
    ffmpeg::initialize();
    const bool png = format == ImageFileFormat::png;
    const AVPixelFormat target =
        png ? (isOpaque(image) ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA) : AV_PIX_FMT_YUVJ444P;
    const AVCodec* codec = avcodec_find_encoder(png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
    if (!codec) throw ffmpeg::Failure("encoder not available");
    auto ctx = openCodec(codec, [&](AVCodecContext* c) {
        c->width = image.width;
        c->height = image.height;
        c->pix_fmt = target;
        c->time_base = AVRational{1, 25};
        if (!png) {
            c->color_range = AVCOL_RANGE_JPEG;
            c->flags |= AV_CODEC_FLAG_QSCALE;
            // Quality 100 -> qscale 1, 1 -> 31.
            int q = 1 + (100 - std::clamp(quality, 1, 100)) * 30 / 99;
            // For quality 50 the integer division gives q = 1 + 50*30/99 = 16, and out-of-range
            // qualities are clamped first, so 0 behaves as 1. global_quality is in lambda units,
            // hence FF_QP2LAMBDA, and pinning qmin and qmax to q holds the whole picture at that
            // scale.
            c->global_quality = FF_QP2LAMBDA * q;
            c->qmin = c->qmax = q;
        }
    });

    auto frame = ffmpeg::makeFrame();
    frame->format = target;
    frame->width = image.width;
    frame->height = image.height;
    // An alignment of 0 lets the library pick the line size, which may exceed the visible width.
    // sws_scale writes through frame->linesize, so that padding is respected.
    int rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) ffmpeg::fail("Cannot allocate frame", rc);
    // Source and destination sizes are equal, so this only converts pixel layout from the Image's
    // BGRA order. Point sampling is enough when nothing is resized.
    ffmpeg::SwsPtr sws(sws_getContext(image.width, image.height, AV_PIX_FMT_BGRA, image.width, image.height, target,
                                      SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!sws) throw ffmpeg::Failure("Cannot create colour converter");
    // The source is RGB at full range and the target uses BT.601 coefficients at full range (the 1
    // arguments), which is the YCbCr that JPEG expects. Brightness is 0, and contrast and
    // saturation are 1.0 in 16.16 fixed point.
    if (!png)
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
    const uint8_t* src[1] = {image.pixels.data()};
    const int srcStride[1] = {static_cast<int>(image.bytesPerRow())};
    sws_scale(sws.get(), src, srcStride, 0, image.height, frame->data, frame->linesize);
    // Tags the frame with the same full range that was set on the encoder context.
    if (!png) frame->color_range = AVCOL_RANGE_JPEG;

    rc = avcodec_send_frame(ctx.get(), frame.get());
    if (rc < 0) ffmpeg::fail("Encoder refused the picture", rc);
    // The null frame puts the encoder into draining, so the receive loop ends with AVERROR_EOF
    // once every packet is out. Any other negative code, EAGAIN included, is reported as a
    // failure.
    avcodec_send_frame(ctx.get(), nullptr);
    auto packet = ffmpeg::makePacket();
    std::string out;
    while ((rc = avcodec_receive_packet(ctx.get(), packet.get())) >= 0) {
        out.append(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
        av_packet_unref(packet.get());
    }
    if (rc != AVERROR_EOF) ffmpeg::fail("Encoding failed", rc);
    if (out.empty()) throw ffmpeg::Failure("encoder produced nothing");
    return out;
}

// Reads bytes most significant first, so 00 00 01 00 gives 256. The caller must keep at + bytes
// within data.
uint32_t bigEndian(std::string_view data, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
}

// int64_t fields keep width*height and rawBytes from overflowing when each side can be up to 2^32
// - 1.
struct HeaderSize {
    int64_t width = 0, height = 0;
    // The fewest bytes of pixel data a picture of that size needs before
    // compression (0 when not known).
    int64_t rawBytes = 0;
};

// The size the file's header states, read without decoding; absent when
// the header is damaged or states none.
std::optional<HeaderSize> headerSize(std::string_view data, ImageFileFormat format) {
    if (format == ImageFileFormat::png) {
        // The signature, then the IHDR chunk: width, height, bit depth, colour type.
        if (data.size() < 8 + 8 + 13 || data.substr(12, 4) != "IHDR") return std::nullopt;
        HeaderSize h{bigEndian(data, 16, 4), bigEndian(data, 20, 4), 0};
        const int depth = static_cast<unsigned char>(data[24]);
        const int colourType = static_cast<unsigned char>(data[25]);
        int channels = 0;
        switch (colourType) {
            case 0: channels = 1; break;  // grey
            case 2: channels = 3; break;  // RGB
            case 3: channels = 1; break;  // palette
            case 4: channels = 2; break;  // grey and alpha
            case 6: channels = 4; break;  // RGBA
            default: return std::nullopt;
        }
        if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
        // One filter byte per row, then the row's bits.
        h.rawBytes = h.height * (1 + (h.width * channels * depth + 7) / 8);
        return h;
    }
    // JPEG: markers up to the start of frame, which holds height and width.
    size_t at = 2;
    while (at + 4 <= data.size()) {
        if (static_cast<unsigned char>(data[at]) != 0xFF) return std::nullopt;
        while (at < data.size() && static_cast<unsigned char>(data[at]) == 0xFF) ++at;  // fill bytes
        if (at >= data.size()) return std::nullopt;
        const unsigned marker = static_cast<unsigned char>(data[at++]);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;            // no frame before the scan
        if (at + 2 > data.size()) return std::nullopt;
        const uint32_t length = bigEndian(data, at, 2);
        if (length < 2) return std::nullopt;
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            if (length < 7 || at + 7 > data.size()) return std::nullopt;
            return HeaderSize{bigEndian(data, at + 5, 2), bigEndian(data, at + 3, 2), 0};
        }
        at += length;
    }
    return std::nullopt;
}

// Deflate, which PNG uses, cannot shrink data more than 1032 to 1.
constexpr int64_t kDeflateBestRatio = 1032;

// Rejects oversized or implausible pictures before any decoder memory is allocated. For a
// 2000x1000 RGBA PNG, rawBytes is 1000 * 8001 = 8,001,000, and 8,001,000/1032 = 7752, so a file
// shorter than 7752 bytes is refused. JPEG leaves rawBytes at 0, so only the dimension limits
// apply to it.
void checkSizeBeforeDecoding(std::string_view data, ImageFileFormat format) {
    auto h = headerSize(data, format);
    if (!h || h->width <= 0 || h->height <= 0) throw ffmpeg::Failure("the header states no picture size");
    const std::string size = std::to_string(h->width) + "x" + std::to_string(h->height);
    if (h->width > kMaxImageDimension || h->height > kMaxImageDimension || h->width * h->height > kMaxImagePixels)
        throw ffmpeg::Failure("the picture is " + size + ", larger than " + std::to_string(kMaxImageDimension) +
                              " pixels a side or " + std::to_string(kMaxImagePixels / 1000000) +
                              " megapixels");
    if (h->rawBytes / kDeflateBestRatio > static_cast<int64_t>(data.size()))
        throw ffmpeg::Failure("the file is too short for the " + size + " picture its header states");
}

// The header check comes first. The decoder then runs single-threaded, gets the whole file as one
// packet, and the first frame it yields is converted to BGRA.
Image decodeWithFFmpeg(std::string_view data, ImageFileFormat format) {
    ffmpeg::initialize();
    checkSizeBeforeDecoding(data, format);
    const AVCodec* codec = avcodec_find_decoder(format == ImageFileFormat::png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
    if (!codec) throw ffmpeg::Failure("decoder not available");
    auto ctx = openCodec(codec, [](AVCodecContext* c) {
        c->thread_count = 1;
        // The decoder's own check too, for anything the header test missed.
        c->max_pixels = kMaxImagePixels;
    });
    auto packet = ffmpeg::makePacket();
    // av_new_packet takes an int and adds padding after the data, so the size plus that padding
    // must fit in int.
    if (data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) throw ffmpeg::Failure("file too large");
    int rc = av_new_packet(packet.get(), static_cast<int>(data.size()));
    if (rc < 0) ffmpeg::fail("Cannot allocate packet", rc);
    std::memcpy(packet->data, data.data(), data.size());
    packet->flags |= AV_PKT_FLAG_KEY;
    rc = avcodec_send_packet(ctx.get(), packet.get());
    if (rc < 0) ffmpeg::fail("Cannot decode", rc);
    // Draining makes the decoder release any frame it is still holding. Only the first frame
    // received is used.
    avcodec_send_packet(ctx.get(), nullptr);
    auto frame = ffmpeg::makeFrame();
    rc = avcodec_receive_frame(ctx.get(), frame.get());
    if (rc < 0) ffmpeg::fail("Cannot decode", rc);
    // The same limits are applied again to the frame actually produced, whose size need not match
    // the header values read earlier.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxImageDimension ||
        frame->height > kMaxImageDimension || int64_t{frame->width} * frame->height > kMaxImagePixels)
        throw ffmpeg::Failure("unsupported size " + std::to_string(frame->width) + "x" + std::to_string(frame->height));

    auto srcFormat = static_cast<AVPixelFormat>(frame->format);
    ffmpeg::SwsPtr sws(sws_getContext(frame->width, frame->height, srcFormat, frame->width, frame->height,
                                      AV_PIX_FMT_BGRA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                      nullptr, nullptr));
    if (!sws) throw ffmpeg::Failure("Cannot create colour converter");
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
    // This applies only to non-RGB formats with at least three components. The source counts as
    // full range when the frame says JPEG range, when the format is a YUVJ one, or when the range
    // is unspecified. BT.601 coefficients are assumed, and the RGB output is full range.
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3) {
        bool full = frame->color_range == AVCOL_RANGE_JPEG || srcFormat == AV_PIX_FMT_YUVJ420P ||
                    srcFormat == AV_PIX_FMT_YUVJ422P || srcFormat == AV_PIX_FMT_YUVJ444P ||
                    srcFormat == AV_PIX_FMT_YUVJ440P || frame->color_range == AVCOL_RANGE_UNSPECIFIED;
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_ITU601), full ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    Image image(frame->width, frame->height);
    uint8_t* dst[1] = {image.pixels.data()};
    const int dstStride[1] = {static_cast<int>(image.bytesPerRow())};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    // Formats without alpha come out opaque.
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_ALPHA))
        for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

}  // namespace

// Prefixes the message according to its kind. The return after the switch covers a value outside
// the listed enumerators.
std::string ImageIOError::describe(Kind k, const std::string& m) {
    using K = ImageIOError::Kind;
    switch (k) {
        case K::unsupportedFormat: return "Unsupported image format: " + m;
        case K::decodingFailed: return "Failed to decode image: " + m;
        case K::encodingFailed: return "Failed to encode image: " + m;
        case K::readFailed: return "Failed to read image: " + m;
        case K::writeFailed: return "Failed to write image: " + m;
    }
    return m;
}

// The extension is lowercased first, so ".PNG" and ".JpEg" both match. A path without an extension
// yields nullopt.
std::optional<ImageFileFormat> imageFileFormatForPath(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return ImageFileFormat::png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFileFormat::jpeg;
    return std::nullopt;
}

// PNG is recognised by its full 8-byte signature, and the view excludes the array's trailing null.
// JPEG is recognised by FF D8 (SOI) followed by the 0xFF that starts the next marker.
std::optional<ImageFileFormat> sniffImageFileFormat(std::string_view data) {
    static constexpr char pngMagic[] = "\x89PNG\r\n\x1a\n";
    if (data.size() >= 8 && data.substr(0, 8) == std::string_view(pngMagic, 8)) return ImageFileFormat::png;
    if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8 &&
        static_cast<unsigned char>(data[2]) == 0xFF)
        return ImageFileFormat::jpeg;
    return std::nullopt;
}

std::string encodeImage(const Image& image, ImageFileFormat format, int jpegQuality) {
    // Requires exactly four bytes per pixel. Only ffmpeg::Failure is turned into encodingFailed,
    // so other exceptions such as std::bad_alloc pass through unchanged.
    if (image.empty() || image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw ImageIOError::encodingFailed("empty or malformed picture");
    try {
        return encodeWithFFmpeg(image, format, jpegQuality);
    } catch (const ffmpeg::Failure& e) {
        throw ImageIOError::encodingFailed(e.what());
    }
}

// The format comes from the content, never from a file name.
Image decodeImage(std::string_view data) {
    auto format = sniffImageFileFormat(data);
    if (!format) throw ImageIOError::unsupportedFormat("not a PNG or JPEG file");
    try {
        return decodeWithFFmpeg(data, *format);
    } catch (const ffmpeg::Failure& e) {
        throw ImageIOError::decodingFailed(e.what());
    }
}

// The whole file is read through a string stream before decoding. On an error the kind is kept and
// the file name is added to the message.
Image readImageFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageIOError::readFailed(path.string() + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw ImageIOError::readFailed(path.string());
    try {
        return decodeImage(ss.str());
    } catch (const ImageIOError& e) {
        // Name the file: the command line reads several.
        if (e.kind() == ImageIOError::Kind::unsupportedFormat)
            throw ImageIOError::unsupportedFormat(path.filename().string() + " is not a PNG or JPEG file");
        throw ImageIOError::decodingFailed(path.filename().string() + ": " + e.what());
    }
}

// The format comes from the extension, and encoding finishes before any write is attempted, so an
// encoding failure never reaches writeFileAtomically.
void writeImageFile(const Image& image, const std::filesystem::path& path, int jpegQuality) {
    auto format = imageFileFormatForPath(path);
    if (!format) throw ImageIOError::unsupportedFormat(path.filename().string() + " (use .png, .jpg or .jpeg)");
    std::string data = encodeImage(image, *format, jpegQuality);
    try {
        writeFileAtomically(path, data);
    } catch (const std::filesystem::filesystem_error& e) {
        throw ImageIOError::writeFailed(path.string() + ": " + e.code().message());
    }
}

}  // namespace kavio
