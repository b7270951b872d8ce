#pragma once
// Image files decoded with Leptonica into BGRA pictures.

#include <filesystem>

#include "kavio/common/Image.h"

namespace kavio::ocr {

// Throws OCRError::imageLoadFailed("Not a picture Kavio can read: <file name>")
// when the file is not a readable picture of a sane size.
Image readImageFile(const std::filesystem::path& path);

}  // namespace kavio::ocr
