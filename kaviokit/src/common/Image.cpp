#include "kavio/common/Image.h"

#include <cstring>

namespace kavio {

Image Image::fromPixelBuffer(const PixelBuffer& buffer) {
    PixelBuffer::ReadLock lock(buffer);
    Image img(buffer.width(), buffer.height());
    if (!buffer.baseAddress()) return img;  // nothing to copy: stays black
    for (int y = 0; y < img.height; ++y) std::memcpy(img.row(y), buffer.row(y), img.bytesPerRow());
    return img;
}

}  // namespace kavio
