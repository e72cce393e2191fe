// 64-bit pixels: blue, green, red and alpha as signed 16-bit fixed-point
// numbers with 13 fraction bits (8192 is 1.0), the colours in linear light,
// alpha straight. They are shown as sRGB-encoded RGBA in 16-bit samples,
// or 8-bit for hosts that keep only 8: colours clamped to 0..1 and encoded
// with the sRGB curve, alpha clamped and scaled.
#ifndef HOST_READING_WIDEPIXELS_H_
#define HOST_READING_WIDEPIXELS_H_

#include <cstdint>

namespace qzhost {

// One stored row of width 8-byte pixels to width RGBA pixels, 8-bit, or
// 16-bit samples high byte first as PNG stores them.
void widePixelsToRgba(const uint8_t* stored, uint32_t width, uint8_t* rgba);
void widePixelsToRgba16(const uint8_t* stored, uint32_t width, uint8_t* rgba16);

}  // namespace qzhost

#endif  // HOST_READING_WIDEPIXELS_H_
