// 64-bit pixels: blue, green, red and alpha as signed 16-bit fixed-point
// numbers with 13 fraction bits (8192 is 1.0), the colours in linear light,
// alpha straight. They are shown as 8-bit sRGB-encoded RGBA: colours
// clamped to 0..1 and encoded with the sRGB curve, alpha clamped and
// scaled.
#ifndef HOST_READING_WIDEPIXELS_H_
#define HOST_READING_WIDEPIXELS_H_

#include <cstdint>

namespace qzhost {

// One stored row of width 8-byte pixels to width RGBA pixels.
void widePixelsToRgba(const uint8_t* stored, uint32_t width, uint8_t* rgba);

}  // namespace qzhost

#endif  // HOST_READING_WIDEPIXELS_H_
