// AVX-512 (BW, VL): rows of short fills sixteen fills at a time, their ends
// by a prefix sum of the counts, the fill of each of 64 output bytes by a
// binary search of the ends, its pixel by one byte shuffle, so no store
// waits for the fill before it (ImageMagick's RLE8 photos). Included by the
// kernels built for AVX-512 only.
#ifndef QZFILER_QZBMPRD_ARCH_X86_FILLGROUPS_H_
#define QZFILER_QZBMPRD_ARCH_X86_FILLGROUPS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "qzfiler/qzbmprd/RunLoops.h"
#include "qzfiler/qzbmprd/VectorPaths.h"
#include "qzfiler/qzbmprd/arch/x86/ShuffledFills.h"

namespace qzbmp {
namespace x86 {

// The most pixels a group writes: its last end is a saturated byte.
constexpr uint32_t kGroupPixels = 254;

// 0 to 63, the output bytes of a group of fills.
struct alignas(64) Iota64 {
  uint8_t at[64];
  constexpr Iota64() : at() {
    for (uint32_t i = 0; i < 64; ++i)
      at[i] = static_cast<uint8_t>(i);
  }
};
inline constexpr Iota64 kIota64{};

// Sixteen fills whose pixels come to at most room (kGroupPixels or less),
// written 64 pixels a step. Returns the pixels written, or 0 and nothing
// written when a count is 0 (an escape) or they make more. Reads 32 bytes
// at in; stores whole 64-byte steps from out. The searches shuffle within
// 16-byte lanes, each holding the same 16 ends or pixels. The intrinsics
// that leave lanes undefined are the masked ones with every lane set: GCC
// 12 warns of those inputs as of uninitialised values.
template <class Codec>
__attribute__((target(QZBMP_AVX512_TARGET))) inline uint32_t
writeFillGroup(const uint8_t* in, uint8_t* out, uint32_t room) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  __m128i counts = _mm256_maskz_cvtepi16_epi8(0xFFFF, w);
  // A count of 0 is taken for 255, more than any group holds.
  counts = _mm_or_si128(counts, _mm_cmpeq_epi8(counts, _mm_setzero_si128()));
  // Saturating: the last end is 255 whenever the counts make 255 or more.
  __m128i ends = _mm_adds_epu8(counts, _mm_bslli_si128(counts, 1));
  ends = _mm_adds_epu8(ends, _mm_bslli_si128(ends, 2));
  ends = _mm_adds_epu8(ends, _mm_bslli_si128(ends, 4));
  ends = _mm_adds_epu8(ends, _mm_bslli_si128(ends, 8));
  const uint32_t pixels = static_cast<uint32_t>(_mm_extract_epi8(ends, 15));
  if (pixels > room)
    return 0;
  const __m512i ends64 = _mm512_maskz_broadcast_i32x4(0xFFFF, ends);
  const __m128i values =
      _mm256_maskz_cvtepi16_epi8(0xFFFF, _mm256_srli_epi16(w, 8));
  const __m512i starts64 =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_sub_epi8(ends, counts));
  const __m512i high64 = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_and_si128(_mm_srli_epi16(values, 4), _mm_set1_epi8(0x0F)));
  const __m512i low64 = _mm512_maskz_broadcast_i32x4(
      0xFFFF,
      Codec::kNibbles ? _mm_and_si128(values, _mm_set1_epi8(0x0F)) : values);
  __m512i at = _mm512_load_si512(kIota64.at);
  for (uint32_t step64 = 0; step64 < pixels; step64 += 64) {
    // fill: how many ends are at or before each output byte.
    __m512i fill = _mm512_maskz_mov_epi8(
        _mm512_cmple_epu8_mask(_mm512_shuffle_epi8(ends64, _mm512_set1_epi8(7)),
                               at),
        _mm512_set1_epi8(8));
#pragma GCC unroll 3
    for (int step = 4; step > 0; step /= 2) {
      const __m512i probe =
          _mm512_add_epi8(fill, _mm512_set1_epi8(static_cast<char>(step - 1)));
      const __mmask64 before =
          _mm512_cmple_epu8_mask(_mm512_shuffle_epi8(ends64, probe), at);
      fill = _mm512_mask_add_epi8(fill, before, fill,
                                  _mm512_set1_epi8(static_cast<char>(step)));
    }
    __m512i pixels64 = _mm512_shuffle_epi8(low64, fill);
    if (Codec::kNibbles) {
      // High nibble first, in turn from the fill's first pixel.
      const __mmask64 first = _mm512_testn_epi8_mask(
          _mm512_xor_si512(at, _mm512_shuffle_epi8(starts64, fill)),
          _mm512_set1_epi8(1));
      pixels64 = _mm512_mask_shuffle_epi8(pixels64, first, high64, fill);
    }
    _mm512_storeu_si512(out + step64, pixels64);
    at = _mm512_add_epi8(at, _mm512_set1_epi8(64));
  }
  return pixels;
}

// Groups of sixteen fills while the row and the input hold them; returns
// the codes taken. Not kTail: while the row has room for kGroupPixels
// more, which then needs no test per group.
template <class Codec, bool kTail>
__attribute__((target(QZBMP_AVX512_TARGET))) inline uint32_t writeFillGroups(
    const uint8_t*& cursor,
    uint8_t*& out,
    uint8_t* rowEnd,
    const uint8_t* inEnd,
    RunCounts& counts) {
  const uint8_t* const start = cursor;
  constexpr ptrdiff_t kMost = kGroupPixels;
  uint8_t* const last = kTail || rowEnd - out < kMost ? out : rowEnd - kMost;
  while (inEnd - cursor >= 32 && (kTail || out <= last)) {
    uint32_t room = kGroupPixels;
    if (kTail) {
      room = static_cast<uint32_t>(rowEnd - out);
      room = room < kGroupPixels ? room : kGroupPixels;
    }
    const uint32_t pixels = writeFillGroup<Codec>(cursor, out, room);
    if (pixels == 0)
      break;
    out += pixels;
    cursor += 32;
  }
  const uint32_t took = static_cast<uint32_t>(cursor - start) / 2;
  counts.shuffledFours += took / 4;
  return took;
}

// The fast loop's Fills with groups first, then one block of shuffled
// fills before the next group is tried.
struct Avx512Fills {
  static constexpr bool kShortFills = true;
  template <class Codec>
  __attribute__((always_inline)) static uint32_t takeShortFills(
      const uint8_t*& cursor,
      uint8_t*& out,
      uint8_t* rowEnd,
      const uint8_t* inEnd,
      RunCounts& counts) {
    const uint32_t took =
        writeFillGroups<Codec, false>(cursor, out, rowEnd, inEnd, counts);
    if (took != 0)
      return took;
    return shuffleInLoop<Codec, true>(cursor, out, rowEnd, inEnd, counts);
  }
  template <class Codec>
  __attribute__((always_inline)) static uint32_t shortFillsToEnd(
      const uint8_t*& cursor,
      uint8_t*& out,
      uint8_t* rowEnd,
      const uint8_t* inEnd,
      RunCounts& counts) {
    const uint32_t took =
        writeFillGroups<Codec, true>(cursor, out, rowEnd, inEnd, counts);
    return took + shuffleToEnd<Codec>(cursor, out, rowEnd, inEnd, counts);
  }
};

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_FILLGROUPS_H_
