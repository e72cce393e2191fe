// Eight run-length codes tested at once in one SSE2 vector, for the
// baseline fast loop's blocks of fills (RunLoops.h).
#ifndef QZFILER_QZBMPRD_ARCH_X86_SSE2CODES_H_
#define QZFILER_QZBMPRD_ARCH_X86_SSE2CODES_H_

#include <emmintrin.h>

#include <cstdint>

namespace qzbmp {
namespace x86 {

// The eight codes at in as 16-bit lanes, the count byte low (x86 is
// little-endian).
inline __m128i codeCounts(const uint8_t* in) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  return _mm_and_si128(w, _mm_set1_epi16(0x00FF));
}

// 1 when the eight counts at in are all 1 to most.
inline bool countsWithin(const uint8_t* in, int most) {
  const __m128i c = codeCounts(in);
  const __m128i ok = _mm_and_si128(
      _mm_cmpgt_epi16(c, _mm_setzero_si128()),
      _mm_cmplt_epi16(c, _mm_set1_epi16(static_cast<int16_t>(most + 1))));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

// 1 when the eight counts at in are all most or fewer.
inline bool countsAtMost(const uint8_t* in, int most) {
  const __m128i c = codeCounts(in);
  const __m128i ok =
      _mm_cmplt_epi16(c, _mm_set1_epi16(static_cast<int16_t>(most + 1)));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_SSE2CODES_H_
