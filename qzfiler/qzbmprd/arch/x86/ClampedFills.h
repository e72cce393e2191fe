// Long fills of exact rows in stores clamped to the fill's end: no branch
// on the count, whose trip count mispredicted on flat pictures. Included by
// the kernels built for AVX-512 only.
#ifndef QZFILER_QZBMPRD_ARCH_X86_CLAMPEDFILLS_H_
#define QZFILER_QZBMPRD_ARCH_X86_CLAMPEDFILLS_H_

#include <immintrin.h>

#include <cstdint>

#include "qzfiler/qzbmprd/RunLoops.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

namespace qzbmp {
namespace x86 {

// 32 <= count <= 255 pixels alternating first and second (or equal), as
// eight 32-byte stores, the later ones moved back to end at the fill's end:
// the AVX-512 fills' short ones.
__attribute__((target("avx2"))) inline void fillClampedAvx2(uint8_t* out,
                                                            uint32_t count,
                                                            uint8_t first,
                                                            uint8_t second) {
  alignas(32) uint8_t pairs[64];
  const __m256i even =
      _mm256_set1_epi16(static_cast<short>(first | (second << 8)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(pairs), even);
  _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + 32), even);
  for (uint32_t i = 0; i < 256; i += 32) {
    const uint32_t at = i < count - 32 ? i : count - 32;
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + at),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + (at & 1))));
  }
}

// The same in four 64-byte stores from 64 pixels: half the stores, which
// bound flat pictures.
__attribute__((target(QZBMP_AVX512_TARGET))) inline void
fillClampedAvx512(uint8_t* out, uint32_t count, uint8_t first, uint8_t second) {
  if (count < 64) {
    fillClampedAvx2(out, count, first, second);
    return;
  }
  alignas(64) uint8_t pairs[128];
  const __m512i even =
      _mm512_set1_epi16(static_cast<short>(first | (second << 8)));
  _mm512_store_si512(pairs, even);
  _mm512_store_si512(pairs + 64, even);
  for (uint32_t i = 0; i < 256; i += 64) {
    const uint32_t at = i < count - 64 ? i : count - 64;
    _mm512_storeu_si512(out + at, _mm512_loadu_si512(pairs + (at & 1)));
  }
}

// The fast loop's Fills for exact rows.
struct Avx512LongFills {
  static constexpr bool kShortFills = false;
  static constexpr bool kLongFills = true;
  __attribute__((always_inline)) static void longFill(uint8_t* out,
                                                      uint32_t count,
                                                      uint8_t first,
                                                      uint8_t second) {
    fillClampedAvx512(out, count, first, second);
  }
};

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_CLAMPEDFILLS_H_
