// Packed 4- and 2-bit palette indices expanded sixteen bytes at a time in
// SSE2 vectors, for the baseline's expansion (IndexExpand.h) and its row
// kernels.
#ifndef QZFILER_QZBMPRD_ARCH_X86_SSE2INDICES_H_
#define QZFILER_QZBMPRD_ARCH_X86_SSE2INDICES_H_

#include <emmintrin.h>

#include <cstdint>

namespace qzbmp {
namespace x86 {

// The high and low nibbles of the bytes of packed, in turn.
inline void splitNibbles(__m128i packed, __m128i& first, __m128i& second) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low4);
  const __m128i lo = _mm_and_si128(packed, low4);
  first = _mm_unpacklo_epi8(hi, lo);
  second = _mm_unpackhi_epi8(hi, lo);
}

// Thirty-two indices from the sixteen packed 4-bit bytes at in.
inline void expandNibbles32(const uint8_t* in, uint8_t* out) {
  __m128i a, b;
  splitNibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), a, b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
}

// Sixteen indices from the eight packed 4-bit bytes at in.
inline void expandNibbles16(const uint8_t* in, uint8_t* out) {
  __m128i a, b;
  splitNibbles(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)), a, b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
}

// Sixty-four indices from the sixteen packed 2-bit bytes at in, stored at
// out after all sixteen were read.
inline void expandCrumbs64(const uint8_t* in, uint8_t* out) {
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

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_SSE2INDICES_H_
