// Palette indices packed 1, 2 or 4 to a byte, expanded to one index a byte.
#ifndef QZFILER_QZBMPRD_INDEXEXPAND_H_
#define QZFILER_QZBMPRD_INDEXEXPAND_H_

#include <cstdint>

#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2)
#include "qzfiler/qzbmprd/arch/x86/Sse2Indices.h"
#endif

namespace qzbmp {

// Expands width packed 4-bit (or 2-bit) indices at in to one index a byte at
// out, which does not overlap in, leftmost pixel in the most significant
// bits: writes exactly out[0 .. width) and reads only the packed bytes. The
// portable kernels, and the tests' reference; arch/x86/ has vector ones.
void expand4(const uint8_t* in, uint8_t* out, uint32_t width);
void expand2(const uint8_t* in, uint8_t* out, uint32_t width);

// Writes count indices from the packed 4-bit data at in to out: pixel 2j is
// the high nibble of byte j, pixel 2j + 1 its low nibble. Reads only the
// (count + 1) / 2 bytes that hold them.
void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count);

// Thirty-two indices from the sixteen packed 4-bit bytes at in.
inline void expandNibbles32(const uint8_t* in, uint8_t* out) {
#if defined(QZBMP_HAVE_SSE2)
  x86::expandNibbles32(in, out);
#else
  for (uint32_t i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(in[i] >> 4);
    out[2 * i + 1] = static_cast<uint8_t>(in[i] & 0x0F);
  }
#endif
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_INDEXEXPAND_H_
