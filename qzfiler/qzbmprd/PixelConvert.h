// Conversion of stored 16-, 24- and 32-bit pixels to RGBA output pixels
// (red, green, blue, 255). The conversion is chosen once per image.
#ifndef QZFILER_QZBMPRD_PIXELCONVERT_H_
#define QZFILER_QZBMPRD_PIXELCONVERT_H_

#include <cstdint>

namespace qzbmp {

enum class PixelFormat : uint8_t {
  kNone,    // no conversion: rows of this image cannot be decoded
  kRgb555,  // 16-bit, 5 bits a channel, top bit unused
  kRgb565,  // 16-bit bit fields, 6 bits of green
  kBgr24,   // 3 bytes, blue first
  kBgrx32,  // 4 bytes, blue first, fourth byte ignored
  kMasks32  // 32-bit bit fields with masks other than the standard 8-8-8
};

// One channel of a 32-bit bit-field pixel: (pixel & mask) >> shift, then
// brought to 8 bits by keeping the top 8 bits of a wider field or shifting a
// narrower one left. A zero mask gives 0.
struct ChannelMask {
  uint32_t mask = 0;
  uint32_t shift = 0;  // position of the mask's lowest set bit
  uint32_t bits = 0;   // field width from lowest to highest set bit
};

struct ChannelMasks {
  ChannelMask red;
  ChannelMask green;
  ChannelMask blue;
};

ChannelMask makeChannelMask(uint32_t mask);

// How a converted row is stored. kWriteAround is for images too large to
// stay cached until the host reads them: the row's aligned blocks are
// written with non-temporal stores, which skip reading the caller's lines
// first. Both write the same bytes.
enum class RowStores : uint8_t { kCached, kWriteAround };

// Converts width stored pixels at in to width RGBA pixels at out (4 x width
// bytes), or expands width packed indices to one a byte; reads only the
// stored pixels and writes exactly the row.
using PixelRow = void (*)(const ChannelMasks& masks,
                          const uint8_t* in,
                          uint8_t* out,
                          uint32_t width);

// An image's row kernels for uncompressed and bit-field rows.
struct PixelRows {
  PixelRow cached = nullptr;
  // Around the cache from an out aligned to aroundAlign bytes; none where
  // the processor has no such stores for the format.
  PixelRow around = nullptr;
  uint32_t aroundAlign = 0;
  uint32_t inPixelBits = 0;
  uint32_t outPixelBytes = 0;
};

// The portable kernels for 2- and 4-bit indices (bitCount), else for
// format, all through the cache; cached is null for other bit counts
// without a format.
PixelRows baselinePixelRows(uint16_t bitCount, PixelFormat format);

// Writes a row through rows: around the cache from out's first aligned
// block when stores asks for it and rows have a way, the pixels before it
// through the cache; a row not on a 4-byte boundary goes through the cache
// throughout.
void writePixelRow(const PixelRows& rows,
                   RowStores stores,
                   const ChannelMasks& masks,
                   const uint8_t* in,
                   uint8_t* out,
                   uint32_t width);

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_PIXELCONVERT_H_
