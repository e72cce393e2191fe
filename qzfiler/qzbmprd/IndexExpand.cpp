#include "qzfiler/qzbmprd/IndexExpand.h"

namespace qzbmp {

void expand4(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t packed = in[i >> 1];
    out[i] = (i & 1) ? (packed & 0x0F) : (packed >> 4);
  }
}

void expand2(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i)
    out[i] = (in[i >> 2] >> (6 - 2 * (i & 3))) & 0x03;
}

void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; i + 16 <= count; i += 16)
    x86::expandNibbles16(in + i / 2, out + i);
#endif
  // From an even i: the remaining pixels start at a byte's high nibble.
  expand4(in + i / 2, out + i, count - i);
}

}  // namespace qzbmp
