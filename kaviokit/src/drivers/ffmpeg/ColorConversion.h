#pragma once
// BGRA pictures to the 4:2:0 planar BT.709 limited-range form every segment
// stores. Written out instead of swscale, whose BGRA input has no fast path
// and cost more than the encoder itself on repeated screens.

#include <cstddef>
#include <cstdint>

namespace kavio::ffmpeg {

// Chroma planes hold (width+1)/2 x (height+1)/2 samples, each the average
// of its (up to) 2x2 pixels.
void bgraToYUV420BT709(const uint8_t* bgra, size_t bgraStride, int width, int height, uint8_t* y, int yStride,
                       uint8_t* u, int uStride, uint8_t* v, int vStride);

}  // namespace kavio::ffmpeg
