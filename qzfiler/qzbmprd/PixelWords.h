// Stored 16-, 24- and 32-bit pixels one at a time: what the row kernels of
// PixelConvert.cpp and arch/x86/ share.
#ifndef QZFILER_QZBMPRD_PIXELWORDS_H_
#define QZFILER_QZBMPRD_PIXELWORDS_H_

#include <cstdint>
#include <cstring>

namespace qzbmp {

inline uint32_t load16(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

// Stored pixels are little-endian words, first byte lowest, and so are the
// RGBA words written: on a big-endian machine both are byte-swapped.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void storeLe32(uint8_t* out, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(out, &v, 4);
}

// Stores an RGBA pixel given as red in the low byte.
inline void storeRgba(uint8_t* out, uint32_t r, uint32_t g, uint32_t b) {
  storeLe32(out, r | (g << 8) | (b << 16) | 0xFF000000u);
}

// A 16-bit pixel whose red and green come from the word shifted right by
// kRedShift and kGreenShift, blue from its low 5 bits: channels are shifted
// into place, not scaled (a 5-bit 31 becomes 248). 5-5-5 is <7, 2, 0xF8>,
// 5-6-5 <8, 3, 0xFC>.
template <int kRedShift, int kGreenShift, int kGreenMask>
inline void pixelSixteen(const uint8_t* in, uint8_t* out) {
  const uint32_t w = load16(in);
  storeRgba(out, (w >> kRedShift) & 0xF8, (w >> kGreenShift) & kGreenMask,
            (w & 0x1F) << 3);
}

// Blue-first pixels read as a little-endian word: red and blue swap places,
// the top byte becomes 255.
inline uint32_t swapRedBlue(uint32_t v) {
  return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) |
         0xFF000000u;
}

// 3-byte pixels read as words: every pixel but the last may read the byte
// after it, which lies inside the row; the last reads its own three.
inline void convertBgrWords(const uint8_t* in, uint8_t* out, uint32_t width) {
  if (width == 0)
    return;
  for (uint32_t i = 0; i + 1 < width; ++i, in += 3, out += 4)
    storeLe32(out, swapRedBlue(load32(in)));
  storeRgba(out, in[2], in[1], in[0]);
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_PIXELWORDS_H_
