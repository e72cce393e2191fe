// Conversion of stored 16-, 24- and 32-bit pixels to RGBA output pixels
// (red, green, blue, 255). The conversion is chosen once per image.
#ifndef QZFILER_QZBMPRD_PIXELCONVERT_H_
#define QZFILER_QZBMPRD_PIXELCONVERT_H_

#include <cstdint>
#include <cstring>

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

// Converts width stored pixels at in to width RGBA pixels at out (4 × width
// bytes). Does nothing for PixelFormat::kNone.
void convertRow(PixelFormat format,
                const ChannelMasks& masks,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width);

// Expands width packed 4-bit (or 2-bit) indices at the start of row to one
// index per byte, in place, leftmost pixel in the most significant bits.
// Writes exactly row[0 .. width) and reads only the packed bytes.
void expand4InPlace(uint8_t* row, uint32_t width);
void expand2InPlace(uint8_t* row, uint32_t width);

// Writes count indices from the packed 4-bit data at in to out: pixel 2j is
// the high nibble of byte j, pixel 2j + 1 its low nibble. Reads only the
// (count + 1) / 2 bytes that hold them.
void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count);

// Writes count bytes alternating first and second, starting with first,
// and nothing beyond them.
inline void fillAlternating(uint8_t* out,
                            uint32_t count,
                            uint8_t first,
                            uint8_t second) {
  const uint64_t pattern =
      (uint64_t{first} | (uint64_t{second} << 8)) * 0x0001000100010001ull;
  // The same bytes seen from an odd offset.
  const uint64_t shifted = (pattern >> 8) | (uint64_t{first} << 56);
  if (count >= 8) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8)
      std::memcpy(out + i, &pattern, 8);
    if (i < count) {
      // A last word ending at the run's end overlaps what was written.
      const uint64_t& tail = ((count - 8) & 1) ? shifted : pattern;
      std::memcpy(out + count - 8, &tail, 8);
    }
    return;
  }
  if (count >= 4) {
    const uint32_t head = static_cast<uint32_t>(pattern);
    const uint32_t tail =
        static_cast<uint32_t>(((count - 4) & 1) ? shifted : pattern);
    std::memcpy(out, &head, 4);
    std::memcpy(out + count - 4, &tail, 4);
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    out[i] = (i & 1) ? second : first;
}

// memset and memcpy for the short runs of run-length rows: no call for
// runs of up to 16 bytes, and nothing written beyond count.
inline void fillBytes(uint8_t* out, uint32_t count, uint8_t value) {
  if (count > 16) {
    std::memset(out, value, count);
    return;
  }
  fillAlternating(out, count, value, value);
}

inline void copyBytes(uint8_t* out, const uint8_t* in, uint32_t count) {
  if (count >= 8 && count <= 16) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + count - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + count - 8, &b, 8);
  } else if (count >= 4 && count < 8) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + count - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + count - 4, &b, 4);
  } else if (count < 4) {
    for (uint32_t i = 0; i < count; ++i)
      out[i] = in[i];
  } else {
    std::memcpy(out, in, count);
  }
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_PIXELCONVERT_H_
