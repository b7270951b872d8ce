#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "kavio/common/HeicImage.h"

namespace kavio {
namespace {

struct ContextFree {
    void operator()(heif_context* p) const { heif_context_free(p); }
};
struct EncoderFree {
    void operator()(heif_encoder* p) const { heif_encoder_release(p); }
};
struct ImageFree {
    void operator()(heif_image* p) const { heif_image_release(p); }
};
struct HandleFree {
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* p) const { heif_encoding_options_free(p); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Encoder = std::unique_ptr<heif_encoder, EncoderFree>;
using HeifImage = std::unique_ptr<heif_image, ImageFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using EncodingOptions = std::unique_ptr<heif_encoding_options, OptionsFree>;

std::string message(const heif_error& e) { return e.message ? e.message : "libheif error"; }

void checkEncoding(const heif_error& e, const char* step) {
    if (e.code != heif_error_Ok) throw ImageIOError::encodingFailed(std::string(step) + ": " + message(e));
}
void checkDecoding(const heif_error& e, const char* step) {
    if (e.code != heif_error_Ok) throw ImageIOError::decodingFailed(std::string(step) + ": " + message(e));
}

// Encoder settings for screen stills. One intra picture needs none of the
// frame threads and pools x265 sets up for video. Text needs the 8x8 coding
// units, which are most of the cost (about 0.3 s of one core per megapixel);
// "veryfast" with the lighter rate-distortion steps below stores text as
// small as the slow presets at under half their time.
void configure(heif_encoder* encoder, int quality) {
    checkEncoding(heif_encoder_set_lossy_quality(encoder, quality), "quality");
    checkEncoding(heif_encoder_set_parameter(encoder, "preset", "veryfast"), "preset");
    // libheif hands "x265:" parameters to x265 as they are; each only saves work.
    for (auto [name, value] : {std::pair{"x265:pools", "none"}, std::pair{"x265:frame-threads", "1"},
                               std::pair{"x265:rd", "1"}, std::pair{"x265:rdoq-level", "0"},
                               std::pair{"x265:sao", "0"}})
        heif_encoder_set_parameter(encoder, name, value);
}

heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::string encodeHEIC(const Image& image, float quality) {
    if (image.empty()) throw ImageIOError::encodingFailed("the picture is empty");
    if (image.width > kMaxImageDimension || image.height > kMaxImageDimension ||
        static_cast<int64_t>(image.width) * image.height > kMaxImagePixels)
        throw ImageIOError::encodingFailed("the picture is too large (" + std::to_string(image.width) + "x" +
                                           std::to_string(image.height) + ")");
    if (image.pixels.size() < image.bytesPerRow() * static_cast<size_t>(image.height))
        throw ImageIOError::encodingFailed("the picture holds fewer pixels than its size");
    if (std::isnan(quality)) quality = 0;
    const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0f, 1.0f) * 100.0f));

    Context ctx(heif_context_alloc());
    if (!ctx) throw ImageIOError::encodingFailed("out of memory");
    heif_encoder* rawEncoder = nullptr;
    checkEncoding(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder),
                  "no HEVC encoder");
    Encoder encoder(rawEncoder);
    configure(encoder.get(), q);

    heif_image* rawImage = nullptr;
    checkEncoding(heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                    &rawImage),
                  "image");
    HeifImage picture(rawImage);
    checkEncoding(heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8),
                  "image plane");
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    if (!plane) throw ImageIOError::encodingFailed("image plane: out of memory");
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* src = image.row(y);
        uint8_t* dst = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int x = 0; x < image.width; ++x, src += 4, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }

    EncodingOptions options(heif_encoding_options_alloc());
    if (!options) throw ImageIOError::encodingFailed("out of memory");
    options->save_alpha_channel = 0;
    heif_image_handle* rawHandle = nullptr;
    checkEncoding(heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), options.get(), &rawHandle),
                  "encoding");
    Handle handle(rawHandle);

    std::string out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = &appendTo;
    checkEncoding(heif_context_write(ctx.get(), &writer, &out), "writing");
    if (out.empty()) throw ImageIOError::encodingFailed("the encoder gave no data");
    return out;
}

bool isHEICData(std::string_view data) {
    if (data.size() < 12 || data.compare(4, 4, "ftyp") != 0) return false;
    const std::string_view brand = data.substr(8, 4);
    for (const char* b : {"heic", "heix", "heim", "heis", "mif1", "msf1"})
        if (brand == b) return true;
    return false;
}

Image decodeHEIC(std::string_view data) {
    if (!isHEICData(data)) throw ImageIOError::decodingFailed("not a HEIC file");
    Context ctx(heif_context_alloc());
    if (!ctx) throw ImageIOError::decodingFailed("out of memory");
    // Stills are read one at a time; a thread per tile buys nothing here.
    heif_context_set_max_decoding_threads(ctx.get(), 1);
    checkDecoding(heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr), "reading");
    heif_image_handle* rawHandle = nullptr;
    checkDecoding(heif_context_get_primary_image_handle(ctx.get(), &rawHandle), "no primary image");
    Handle handle(rawHandle);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0 || width > kMaxImageDimension || height > kMaxImageDimension ||
        static_cast<int64_t>(width) * height > kMaxImagePixels)
        throw ImageIOError::decodingFailed("unsupported picture size " + std::to_string(width) + "x" +
                                           std::to_string(height));

    heif_image* rawImage = nullptr;
    checkDecoding(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr),
                  "decoding");
    HeifImage picture(rawImage);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(picture.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(picture.get(), heif_channel_interleaved);
    if (!plane || w != width || h != height) throw ImageIOError::decodingFailed("the decoded picture has no pixels");

    Image out(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* dst = out.row(y);
        for (int x = 0; x < width; ++x, src += 3, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 255;
        }
    }
    return out;
}

}  // namespace kavio
