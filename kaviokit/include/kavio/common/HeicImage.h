#pragma once
// HEIC files of an Image: HEVC stills through libheif (x265 encodes,
// libde265 decodes). The service's still images are written in this form.
// Thread-safe (no shared state).

#include <string>
#include <string_view>

#include "kavio/common/Image.h"
#include "kavio/common/ImageIO.h"

namespace kavio {

// The picture's colour (alpha is dropped: screens are opaque) as one HEVC
// image at `quality` (0 smallest .. 1 best, clamped), 4:2:0. Throws
// ImageIOError::encodingFailed for an empty or oversized picture or when
// the encoder fails.
std::string encodeHEIC(const Image& image, float quality);

// The primary image of a HEIC file as opaque BGRA. The size in the file's
// header is checked against kMaxImageDimension and kMaxImagePixels before
// anything is decoded. Throws ImageIOError::decodingFailed.
Image decodeHEIC(std::string_view data);

// True when the data starts as an ISO media file of a HEIC brand.
bool isHEICData(std::string_view data);

}  // namespace kavio
