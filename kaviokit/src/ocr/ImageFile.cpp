#include "ocr/ImageFile.h"

#include <leptonica/allheaders.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kavio/common/Log.h"
#include "kavio/ocr/OCRError.h"
#include "ocr/TesseractRecognizer.h"

namespace kavio::ocr {
namespace fs = std::filesystem;
namespace {

constexpr Logger kLog(kKitSubsystem, "OCREngine");

// Bigger pictures are refused before decoding: 16k x 16k covers every real
// screen, and a forged header must not make us allocate gigabytes.
constexpr int64_t kMaximumPixels = 16384LL * 16384LL;

struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

uint32_t crc32(const unsigned char* data, size_t n, uint32_t crc = 0) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t bigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// libpng and libjpeg write their complaints about damaged files to standard
// error before Leptonica gets to fail. Screenshots are PNG or JPEG, so those
// two are checked first: every PNG chunk must be whole with a correct CRC up
// to IEND, and a JPEG must run from its start marker to its end marker.
bool looksIntact(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 8 && std::memcmp(p, kPng, 8) == 0) {
        size_t at = 8;
        while (at + 12 <= n) {
            uint32_t length = bigEndian32(p + at);
            if (length > n - at - 12) return false;
            if (crc32(p + at + 4, length + 4) != bigEndian32(p + at + 8 + length)) return false;
            if (std::memcmp(p + at + 4, "IEND", 4) == 0) return true;
            at += 12 + length;
        }
        return false;
    }
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        // The end marker, possibly followed by padding some writers add.
        size_t end = n;
        while (end > 2 && p[end - 1] == 0) --end;
        return end >= 4 && p[end - 2] == 0xFF && p[end - 1] == 0xD9;
    }
    return true;
}

}  // namespace

Image readImageFile(const fs::path& path) {
    ocr::quietTesseract();
    const std::string failure = "Not a picture Kavio can read: " + path.filename().string();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) {
        kLog.info("Unreadable image header: %s", path.c_str());
        throw OCRError::imageLoadFailed(failure);
    }
    if (static_cast<int64_t>(w) * h > kMaximumPixels) {
        kLog.info("Image too large to recognise: %s (%dx%d)", path.c_str(), w, h);
        throw OCRError::imageLoadFailed(failure);
    }
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (!in.good() && !in.eof()) throw OCRError::imageLoadFailed(failure);
    }
    if (!looksIntact(bytes)) {
        kLog.info("Damaged image file: %s", path.c_str());
        throw OCRError::imageLoadFailed(failure);
    }
    PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!pix) {
        kLog.info("Undecodable image: %s", path.c_str());
        throw OCRError::imageLoadFailed(failure);
    }
    // Transparent parts are shown on white (blended below, cheaper than
    // Leptonica's blend of the whole picture).
    const bool hasAlpha = pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4;
    PixPtr rgb(pixGetDepth(pix.get()) == 32 ? pixClone(pix.get()) : pixConvertTo32(pix.get()));
    if (!rgb) throw OCRError::imageLoadFailed(failure);
    Image img(static_cast<int>(pixGetWidth(rgb.get())), static_cast<int>(pixGetHeight(rgb.get())));
    const l_uint32* data = pixGetData(rgb.get());
    const l_int32 wpl = pixGetWpl(rgb.get());
    for (int y = 0; y < img.height; ++y) {
        const l_uint32* line = data + static_cast<size_t>(y) * wpl;
        uint8_t* out = img.row(y);
        for (int x = 0; x < img.width; ++x, out += 4) {
            l_uint32 v = line[x];
            unsigned b = (v >> L_BLUE_SHIFT) & 0xFF, g = (v >> L_GREEN_SHIFT) & 0xFF, r = (v >> L_RED_SHIFT) & 0xFF;
            if (hasAlpha) {
                unsigned a = (v >> L_ALPHA_SHIFT) & 0xFF;
                b = (b * a + 255 * (255 - a) + 127) / 255;
                g = (g * a + 255 * (255 - a) + 127) / 255;
                r = (r * a + 255 * (255 - a) + 127) / 255;
            }
            out[0] = static_cast<uint8_t>(b);
            out[1] = static_cast<uint8_t>(g);
            out[2] = static_cast<uint8_t>(r);
            out[3] = 255;
        }
    }
    return img;
}

}  // namespace kavio::ocr
