#pragma once
// PNG and JPEG files of an Image, encoded and decoded with FFmpeg's codecs.
// Thread-safe (no shared state).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kavio/common/ErrorOf.h"
#include "kavio/common/Image.h"

namespace kavio {

enum class ImageFileFormat { png, jpeg };

enum class ImageIOErrorKind { unsupportedFormat = 0, decodingFailed, encodingFailed, readFailed, writeFailed };

class ImageIOError : public ErrorOf<ImageIOError, ImageIOErrorKind> {
public:

    static ImageIOError unsupportedFormat(const std::string& m) { return {Kind::unsupportedFormat, m}; }
    static ImageIOError decodingFailed(const std::string& m) { return {Kind::decodingFailed, m}; }
    static ImageIOError encodingFailed(const std::string& m) { return {Kind::encodingFailed, m}; }
    static ImageIOError readFailed(const std::string& m) { return {Kind::readFailed, m}; }
    static ImageIOError writeFailed(const std::string& m) { return {Kind::writeFailed, m}; }

    static constexpr const char* errorDomain = "com.kavio.ImageIOError";
    static std::string describe(Kind k, const std::string& m);

private:
    using ErrorOf::ErrorOf;
};

// Largest width or height, and largest number of pixels, accepted when
// decoding: checked against the file's header before anything is decoded,
// so a small file that claims a gigapixel size costs no memory. 64
// megapixels hold an 8K screen or four 4K screens side by side.
inline constexpr int kMaxImageDimension = 16384;
inline constexpr int64_t kMaxImagePixels = 8192LL * 8192LL;

// ".png" -> png, ".jpg"/".jpeg" -> jpeg (any case); nothing otherwise.
std::optional<ImageFileFormat> imageFileFormatForPath(const std::filesystem::path& path);
// From the first bytes of the data; nothing for anything but PNG and JPEG.
std::optional<ImageFileFormat> sniffImageFileFormat(std::string_view data);

// Opaque pictures become RGB PNGs, others keep their alpha. JPEG quality is
// 1 (smallest) to 100 (best); colour is not subsampled so text stays sharp.
std::string encodeImage(const Image& image, ImageFileFormat format, int jpegQuality = 90);
// A PNG or JPEG file's first picture as BGRA. Throws ImageIOError, before
// decoding, when the header states no size or one beyond the limits above.
Image decodeImage(std::string_view data);

// Reads and decodes a PNG or JPEG file. Throws ImageIOError.
Image readImageFile(const std::filesystem::path& path);
// Encodes by the file's extension and writes it atomically (mode 0600: a
// picture of the history is as private as the history). Throws ImageIOError.
void writeImageFile(const Image& image, const std::filesystem::path& path, int jpegQuality = 90);

}  // namespace kavio
