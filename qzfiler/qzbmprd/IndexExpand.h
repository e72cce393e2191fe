// Palette indices packed 1, 2 or 4 to a byte, expanded to one index a byte.
#ifndef QZFILER_QZBMPRD_INDEXEXPAND_H_
#define QZFILER_QZBMPRD_INDEXEXPAND_H_

#include <cstdint>

#include "qzfiler/qzbmprd/VectorPaths.h"

namespace qzbmp {

// Expands width packed 4-bit (or 2-bit) indices at in to one index a byte at
// out, which does not overlap in, leftmost pixel in the most significant
// bits: writes exactly out[0 .. width) and reads only the packed bytes. The
// baseline's kernels; arch/x86/ has wider ones.
void expand4(const uint8_t* in, uint8_t* out, uint32_t width);
void expand2(const uint8_t* in, uint8_t* out, uint32_t width);

// Writes count indices from the packed 4-bit data at in to out: pixel 2j is
// the high nibble of byte j, pixel 2j + 1 its low nibble. Reads only the
// (count + 1) / 2 bytes that hold them.
void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count);

#if defined(QZBMP_HAVE_SSE2)

// Thirty-two indices from the sixteen packed 4-bit bytes at in.
inline void expandNibbles32(const uint8_t* in, uint8_t* out) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low4);
  const __m128i lo = _mm_and_si128(packed, low4);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(hi, lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   _mm_unpackhi_epi8(hi, lo));
}

#else  // portable

inline void expandNibbles32(const uint8_t* in, uint8_t* out) {
  for (uint32_t i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(in[i] >> 4);
    out[2 * i + 1] = static_cast<uint8_t>(in[i] & 0x0F);
  }
}

#endif

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_INDEXEXPAND_H_
