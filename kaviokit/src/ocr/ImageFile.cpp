#include "ocr/ImageFile.h"

#include <leptonica/allheaders.h>

#include <memory>

#include "kavio/common/Log.h"
#include "kavio/ocr/OCRError.h"
#include "ocr/TesseractRecognizer.h"

namespace kavio::ocr {
namespace fs = std::filesystem;
namespace {

const Logger kLog(kKitSubsystem, "OCREngine");

// Bigger pictures are refused before decoding: 16k x 16k covers every real
// screen, and a forged header must not make us allocate gigabytes.
constexpr int64_t kMaximumPixels = 16384LL * 16384LL;

struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

}  // namespace

Image readImageFile(const fs::path& path) {
    ocr::quietTesseract();
    const std::string failure = "Could not create CIImage from " + path.filename().string();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) {
        kLog.info("Unreadable image header: %s", path.c_str());
        throw OCRError::imageLoadFailed(failure);
    }
    if (static_cast<int64_t>(w) * h > kMaximumPixels) {
        kLog.info("Image too large to recognise: %s (%dx%d)", path.c_str(), w, h);
        throw OCRError::imageLoadFailed(failure);
    }
    PixPtr pix(pixRead(path.c_str()));
    if (!pix) {
        kLog.info("Undecodable image: %s", path.c_str());
        throw OCRError::imageLoadFailed(failure);
    }
    // Transparent parts are shown on white.
    if (pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
        PixPtr flat(pixAlphaBlendUniform(pix.get(), 0xffffff00));
        if (flat) pix = std::move(flat);
    }
    PixPtr rgb(pixConvertTo32(pix.get()));
    if (!rgb) throw OCRError::imageLoadFailed(failure);
    Image img(static_cast<int>(pixGetWidth(rgb.get())), static_cast<int>(pixGetHeight(rgb.get())));
    const l_uint32* data = pixGetData(rgb.get());
    const l_int32 wpl = pixGetWpl(rgb.get());
    for (int y = 0; y < img.height; ++y) {
        const l_uint32* line = data + static_cast<size_t>(y) * wpl;
        uint8_t* out = img.row(y);
        for (int x = 0; x < img.width; ++x, out += 4) {
            l_uint32 v = line[x];
            out[0] = static_cast<uint8_t>(v >> L_BLUE_SHIFT);
            out[1] = static_cast<uint8_t>(v >> L_GREEN_SHIFT);
            out[2] = static_cast<uint8_t>(v >> L_RED_SHIFT);
            out[3] = 255;
        }
    }
    return img;
}

}  // namespace kavio::ocr
