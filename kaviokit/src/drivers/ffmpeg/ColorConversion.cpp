/*
 * Converts BGRA to BT.709 limited-range 4:2:0 with integer arithmetic, each weight being a
 * constant in units of 1/2^15. Luma is computed per pixel in one pass, and chroma per 2x2 block in
 * a second pass. White (255,255,255) gives Y 235 and black gives Y 16, so luma needs no clamp.
 */
#include "drivers/ffmpeg/ColorConversion.h"

namespace kavio::ffmpeg {
namespace {

// BT.709 weights, scaled to limited range (Y 16-235, C 16-240), in 1/2^15.
constexpr double Kr = 0.2126, Kb = 0.0722, Kg = 1 - Kr - Kb;
constexpr int kShift = 15;
// Rounds half away from zero, so negative weights round the same way as positive ones.
constexpr int fix(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr int YR = fix(219.0 / 255 * Kr), YG = fix(219.0 / 255 * Kg), YB = fix(219.0 / 255 * Kb);
constexpr double cScale = 224.0 / 255;
constexpr int UR = fix(-cScale * Kr / (2 * (1 - Kb))), UG = fix(-cScale * Kg / (2 * (1 - Kb))), UB = fix(cScale * 0.5);
constexpr int VR = fix(cScale * 0.5), VG = fix(-cScale * Kg / (2 * (1 - Kr))), VB = fix(-cScale * Kb / (2 * (1 - Kr)));
constexpr int kHalf = 1 << (kShift - 1);

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void bgraToYUV420BT709(const uint8_t* bgra, size_t bgraStride, int width, int height, uint8_t* y, int yStride,
                       uint8_t* u, int uStride, uint8_t* v, int vStride) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = bgra + static_cast<size_t>(row) * bgraStride;
        uint8_t* d = y + static_cast<ptrdiff_t>(row) * yStride;
        for (int x = 0; x < width; ++x) {
            const int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
            d[x] = static_cast<uint8_t>(((YR * r + YG * g + YB * b + kHalf) >> kShift) + 16);
        }
    }
    // Odd sizes reuse the last row and column: with height 5, the third chroma row reads row 4
    // twice, and with width 5, chroma column 2 reads pixel 4 twice.
    for (int cy = 0; cy < (height + 1) / 2; ++cy) {
        const uint8_t* s0 = bgra + static_cast<size_t>(2 * cy) * bgraStride;
        const uint8_t* s1 = 2 * cy + 1 < height ? s0 + bgraStride : s0;
        uint8_t* du = u + static_cast<ptrdiff_t>(cy) * uStride;
        uint8_t* dv = v + static_cast<ptrdiff_t>(cy) * vStride;
        for (int cx = 0; cx < (width + 1) / 2; ++cx) {
            const int x0 = 4 * (2 * cx), x1 = 2 * cx + 1 < width ? x0 + 4 : x0;
            // Sums of four pixels: the weights take the average's /4 in the shift.
            const int b = s0[x0] + s0[x1] + s1[x0] + s1[x1];
            const int g = s0[x0 + 1] + s0[x1 + 1] + s1[x0 + 1] + s1[x1 + 1];
            const int r = s0[x0 + 2] + s0[x1 + 2] + s1[x0 + 2] + s1[x1 + 2];
            // kHalf << 2 is half of 2^17, so the shift rounds to nearest. A grey block comes out
            // at 128 because each chroma plane's three weights cancel to within rounding.
            du[cx] = clamp8(((UR * r + UG * g + UB * b + (kHalf << 2)) >> (kShift + 2)) + 128);
            dv[cx] = clamp8(((VR * r + VG * g + VB * b + (kHalf << 2)) >> (kShift + 2)) + 128);
        }
    }
}

}  // namespace kavio::ffmpeg
