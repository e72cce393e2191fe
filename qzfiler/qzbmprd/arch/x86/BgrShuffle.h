// Sixteen 3-byte pixels to RGBA by byte shuffles (SSSE3), shared by the
// SSSE3 rows and the AVX2 rows around the cache.
#ifndef QZFILER_QZBMPRD_ARCH_X86_BGRSHUFFLE_H_
#define QZFILER_QZBMPRD_ARCH_X86_BGRSHUFFLE_H_

#include <immintrin.h>

#include <cstdint>

namespace qzbmp {
namespace x86 {

// The 48 bytes at in, read exactly, as four vectors of four RGBA pixels.
__attribute__((target("ssse3"))) inline void bgrToRgba16(const uint8_t* in,
                                                         __m128i px[4]) {
  const __m128i order =
      _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
  px[0] = _mm_or_si128(_mm_shuffle_epi8(a, order), alpha);
  px[1] =
      _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), order), alpha);
  px[2] =
      _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), order), alpha);
  px[3] = _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(c, 4), order), alpha);
}

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_BGRSHUFFLE_H_
