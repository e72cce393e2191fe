#include "qzfiler/qzbmprd/IndexExpand.h"

#include <cstring>

namespace qzbmp {
namespace {

#if defined(QZBMP_HAVE_SSE2)

// Sixteen indices from the eight packed 4-bit bytes at in.
inline __m128i nibbleBlock(const uint8_t* in) {
  const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low4);
  const __m128i lo = _mm_and_si128(packed, low4);
  return _mm_unpacklo_epi8(hi, lo);
}

// Sixty-four indices from the sixteen packed 2-bit bytes at in, stored at
// out after all sixteen were read.
inline void crumbBlock64(const uint8_t* in, uint8_t* out) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low2 = _mm_set1_epi8(0x03);
  const __m128i p0 = _mm_and_si128(_mm_srli_epi16(packed, 6), low2);
  const __m128i p1 = _mm_and_si128(_mm_srli_epi16(packed, 4), low2);
  const __m128i p2 = _mm_and_si128(_mm_srli_epi16(packed, 2), low2);
  const __m128i p3 = _mm_and_si128(packed, low2);
  const __m128i a0 = _mm_unpacklo_epi8(p0, p1);
  const __m128i a1 = _mm_unpackhi_epi8(p0, p1);
  const __m128i b0 = _mm_unpacklo_epi8(p2, p3);
  const __m128i b1 = _mm_unpackhi_epi8(p2, p3);
  __m128i* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_unpacklo_epi16(a0, b0));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(a0, b0));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(a1, b1));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(a1, b1));
}

#endif

inline void nibblesScalar(const uint8_t* in,
                          uint8_t* out,
                          uint32_t from,
                          uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t packed = in[i >> 1];
    out[i] = (i & 1) ? (packed & 0x0F) : (packed >> 4);
  }
}

inline void crumbsScalar(const uint8_t* in,
                         uint8_t* out,
                         uint32_t from,
                         uint32_t to) {
  for (uint32_t i = from; i < to; ++i)
    out[i] = (in[i >> 2] >> (6 - 2 * (i & 3))) & 0x03;
}

}  // namespace

void expand4(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; width - i >= 32; i += 32)
    expandNibbles32(in + i / 2, out + i);
#endif
  nibblesScalar(in, out, i, width);
}

void expand2(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; width - i >= 64; i += 64)
    crumbBlock64(in + i / 4, out + i);
#endif
  crumbsScalar(in, out, i, width);
}

void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; i + 16 <= count; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     nibbleBlock(in + i / 2));
#endif
  nibblesScalar(in, out, i, count);
}

}  // namespace qzbmp
