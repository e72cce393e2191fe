// What differs between RLE8 and RLE4 for the run-length engine, and the run
// writers it shares: wide ones for the scratch row, which write and read in
// 32-pixel steps past a run's end, and exact ones for the caller's row.
#ifndef QZFILER_QZBMPRD_RUNWRITERS_H_
#define QZFILER_QZBMPRD_RUNWRITERS_H_

#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#define QZBMP_HAVE_AVX2_FILLS 1
#define QZBMP_HAVE_SHUFFLED_FILLS 1
#define QZBMP_HAVE_GROUPED_FILLS 1
#define QZBMP_GROUP_TARGET "avx512f,avx512bw,avx512vl"
#include <immintrin.h>
#endif

namespace qzbmp {

// Bytes after the scratch row and after the chunk's last byte that wide
// writers may write and read; the engine ties it to each step it takes.
constexpr uint32_t kRunSlack = 64;

// Every byte value 32 times: the source of a fill, which RLE8 copies and
// RLE4 expands into its two alternating nibbles.
struct alignas(64) RepeatedBytes {
  uint8_t row[256][32];
  constexpr RepeatedBytes() : row() {
    for (uint32_t v = 0; v < 256; ++v)
      for (uint32_t i = 0; i < 32; ++i)
        row[v][i] = static_cast<uint8_t>(v);
  }
};
inline constexpr RepeatedBytes kRepeatedBytes{};

// For every byte, its high and low nibble in turn, 16 times: an RLE4 fill's
// 32 pixels, copied where expanding the repeated byte takes a shuffle.
struct alignas(64) NibblePairs {
  uint8_t row[256][32];
  constexpr NibblePairs() : row() {
    for (uint32_t v = 0; v < 256; ++v)
      for (uint32_t i = 0; i < 32; ++i)
        row[v][i] = static_cast<uint8_t>(i % 2 == 0 ? v >> 4 : v & 0x0F);
  }
};
inline constexpr NibblePairs kNibblePairs{};

// Fewer than 32 bytes from in to out in two overlapping stores of the
// widest size that fits: inline, where memcpy and memset of a variable
// count become a call or a slow string instruction.
inline void copyShort(uint8_t* out, const uint8_t* in, uint32_t n) {
  uint8_t head[16], tail[16];
  uint32_t step = 16;
  while (step > n && step > 1)
    step /= 2;
  if (n == 0)
    return;
  std::memcpy(head, in, step);
  std::memcpy(tail, in + n - step, step);
  std::memcpy(out, head, step);
  std::memcpy(out + n - step, tail, step);
}

// The eight bytes first, second, first, ... as a word that memcpy stores
// in that order on either byte order.
inline uint64_t pairPattern(uint8_t first, uint8_t second) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return (uint64_t{second} | (uint64_t{first} << 8)) * 0x0001000100010001ull;
#else
  return (uint64_t{first} | (uint64_t{second} << 8)) * 0x0001000100010001ull;
#endif
}

// Fills this long or longer are written with 32-byte stores where the
// processor has AVX2: twice the bytes a store of the baseline build.
constexpr uint32_t kAvx2Fill = 128;

#if defined(QZBMP_HAVE_AVX2_FILLS)
// 32 <= count <= 255 pixels alternating first and second (or equal), as
// eight 32-byte stores, the later ones moved back to end at the fill's end:
// no branch on the count, whose trip count mispredicted on flat pictures.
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
#endif

#if defined(QZBMP_HAVE_GROUPED_FILLS)
// The same in four 64-byte stores where the processor has AVX-512, from 64
// pixels: half the stores, which bound flat pictures.
__attribute__((target(QZBMP_GROUP_TARGET))) inline void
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
#endif

// True when fillClampedAvx2 writes a fill of n pixels.
inline bool longFillAvx2(uint32_t n) {
#if defined(QZBMP_HAVE_AVX2_FILLS)
  return n >= kAvx2Fill && __builtin_cpu_supports("avx2");
#else
  (void)n;
  return false;
#endif
}

// RLE8: a literal run's bytes are its pixels, padded to an even count.
struct Rle8Codec {
  // Source bytes of 32 pixels, and the most bytes expand32 reads.
  static constexpr uint32_t kSourceBytes32 = 32;
  // Two code bytes, 255 literal bytes and their pad byte.
  static constexpr uint32_t kLongestCode = 2 + 256;
  // A run longer than what is left of the row is carried into the next.
  static constexpr bool kCarries = true;
  static constexpr bool kNibbles = false;
  static uint32_t dataBytes(uint32_t v) { return v + (v & 1); }
  static void expand32(uint8_t* out, const uint8_t* in) {
    std::memcpy(out, in, 32);
  }
  // 32 pixels of a fill of v, copied as they are.
  static const uint8_t* fillPixels(uint32_t v) { return kRepeatedBytes.row[v]; }
  // n < 32.
  static void expandExact(uint8_t* out, const uint8_t* in, uint32_t n) {
    copyShort(out, in, n);
  }
  // 32-byte steps, the last one ending at the run's end.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
#if defined(QZBMP_HAVE_AVX2_FILLS)
    if (longFillAvx2(n)) {
      fillClampedAvx2(out, n, v, v);
      return;
    }
#endif
    const uint8_t* const row = kRepeatedBytes.row[v];
    if (n < 32) {
      copyShort(out, row, n);
      return;
    }
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
      std::memcpy(out + i, row, 32);
    if (i < n)
      std::memcpy(out + n - 32, row, 32);
  }
};

// RLE4: two pixels a byte, high nibble first, the bytes padded to an even
// count; pixels past the row's end are dropped.
struct Rle4Codec {
  static constexpr uint32_t kSourceBytes32 = 16;
  // Two code bytes and 128 data bytes (no pad after 255 pixels).
  static constexpr uint32_t kLongestCode = 2 + 128;
  static constexpr bool kCarries = false;
  static constexpr bool kNibbles = true;
  static uint32_t dataBytes(uint32_t v) { return ((v + 3) >> 2) << 1; }
  static void expand32(uint8_t* out, const uint8_t* in) {
    expandNibbles32(in, out);
  }
  static const uint8_t* fillPixels(uint32_t v) { return kNibblePairs.row[v]; }
  static void expandExact(uint8_t* out, const uint8_t* in, uint32_t n) {
    expandNibbles(in, out, n);
  }
  // 32-byte steps, the last one ending at the run's end over pixels
  // already written, one byte into the pattern at an odd offset.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
    const uint8_t first = static_cast<uint8_t>(v >> 4);
    const uint8_t second = static_cast<uint8_t>(v & 0x0F);
#if defined(QZBMP_HAVE_AVX2_FILLS)
    if (longFillAvx2(n)) {
      fillClampedAvx2(out, n, first, second);
      return;
    }
#endif
    uint8_t pairs[40];
    const uint64_t pattern = pairPattern(first, second);
    for (uint32_t i = 0; i < 40; i += 8)
      std::memcpy(pairs + i, &pattern, 8);
    if (n < 32) {
      copyShort(out, pairs, n);
      return;
    }
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
      std::memcpy(out + i, pairs, 32);
    if (i < n)
      std::memcpy(out + n - 32, pairs + ((n - 32) & 1), 32);
  }
};

// Four fills of 1 to 4 pixels each make at most 16 pixels: one byte shuffle
// of their values and one 16-byte store, where one store a fill was the
// bound on ImageMagick's dithered photos (fills of one or two pixels).
constexpr uint32_t kShuffledRun = 4;

// 0 to 63, the output bytes of a group of fills.
struct alignas(64) Iota64 {
  uint8_t at[64];
  constexpr Iota64() : at() {
    for (uint32_t i = 0; i < 64; ++i)
      at[i] = static_cast<uint8_t>(i);
  }
};
inline constexpr Iota64 kIota64Table{};
inline constexpr const uint8_t* kIota64 = kIota64Table.at;

// For the counts of four fills (count - 1 in two bits each, the first fill
// lowest), the pixels they make and, for each of 16 output bytes, the byte
// it takes from a vector holding fill k's first pixel at 2k and its second
// at 2k + 1 (pick[0], RLE4), or from the codes themselves, fill k's value
// at 2k + 1 (pick[1], RLE8).
struct alignas(64) ShuffledFills {
  uint8_t pick[2][256][16];
  uint8_t pixels[256];
  constexpr ShuffledFills() : pick(), pixels() {
    for (uint32_t counts = 0; counts < 256; ++counts) {
      uint32_t j = 0;
      for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t t = 0; t <= ((counts >> (2 * k)) & 3); ++t, ++j) {
          pick[0][counts][j] = static_cast<uint8_t>(2 * k + (t & 1));
          pick[1][counts][j] = static_cast<uint8_t>(2 * k + 1);
        }
      pixels[counts] = static_cast<uint8_t>(j);
    }
  }
};
inline constexpr ShuffledFills kShuffledFills{};

#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
// Which of eight fills are of 1 to kShuffledRun pixels (two mask bits
// each), their counts - 1 in 16-bit lanes, and in two bits each.
struct ShortFills {
  uint32_t shuffled;
  __m128i less;
  uint32_t counts;
};

// Four of them (the second four when four is 1), their values lowest in
// values; false when they are not short or fill more than room.
template <class Codec, bool kRoom>
__attribute__((target("ssse3"))) inline bool writeFour(uint32_t four,
                                                       const ShortFills& fills,
                                                       __m128i values,
                                                       const uint8_t* in,
                                                       uint8_t*& out,
                                                       uint32_t& room,
                                                       uint32_t& shuffled) {
  const uint32_t lanes = 0xFFu << (8 * four);
  if ((fills.shuffled & lanes) == lanes) {
    const uint32_t index = (fills.counts >> (8 * four)) & 0xFF;
    const uint32_t pixels = kShuffledFills.pixels[index];
    if (kRoom && pixels > room)
      return false;
    const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(
        kShuffledFills.pick[Codec::kNibbles ? 0 : 1][index]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(values, pick));
    out += pixels;
    room -= pixels;
    ++shuffled;
    return true;
  }
  // Fills of up to 16 pixels, rarer, tested only here.
  const uint32_t narrow =
      kRoom ? 0
            : static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(
                  _mm_and_si128(fills.less, _mm_set1_epi16(-16)),
                  _mm_setzero_si128())));
  if ((narrow & lanes) != lanes)
    return false;
  for (uint32_t i = 8 * four; i < 8 * four + 8; i += 2) {
    std::memcpy(out, Codec::fillPixels(in[i + 1]), 16);
    out += in[i];
  }
  return true;
}

// The codes at in, four at a time while they are fills of 1 to
// kShuffledRun pixels (and, kRoom, make no more pixels than room), each
// four one byte shuffle and one 16-byte store; not kRoom, fours of fills
// of up to 16 pixels also, one 16-byte store a fill, so that a longer fill
// among short ones does not leave the loop. Returns the codes written (0, 4
// or 8); shuffled counts the fours shuffled. Reads 16 bytes at in; writes up to
// 16 bytes from each fill's first pixel.
template <class Codec, bool kRoom>
__attribute__((target("ssse3"))) inline uint32_t writeShuffledFills(
    const uint8_t* in,
    uint8_t*& out,
    uint32_t room,
    uint32_t& shuffled) {
  // 16-bit lanes, the count byte low (x86 is little-endian).
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i less = _mm_sub_epi16(_mm_and_si128(w, _mm_set1_epi16(0x00FF)),
                                     _mm_set1_epi16(1));
  const __m128i zero = _mm_setzero_si128();
  const uint32_t shortFills =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(
          _mm_and_si128(less,
                        _mm_set1_epi16(static_cast<short>(0u - kShuffledRun))),
          zero)));
  // Bit 0 of each count - 1 to the top of its lane's low byte, bit 1 to the
  // top of the high byte: two bits a fill in one movemask.
  const uint32_t counts = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_or_si128(_mm_slli_epi16(less, 7), _mm_slli_epi16(less, 14))));
  // Each fill's first and second pixel side by side.
  const __m128i values =
      Codec::kNibbles ? _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 12),
                                                   _mm_set1_epi16(0x000F)),
                                     _mm_and_si128(w, _mm_set1_epi16(0x0F00)))
                      : w;
  // The fours one call each: a loop over them the compiler keeps.
  const ShortFills fills{shortFills, less, counts};
  if (!writeFour<Codec, kRoom>(0, fills, values, in, out, room, shuffled))
    return 0;
  return writeFour<Codec, kRoom>(1, fills, _mm_srli_si128(values, 8), in, out,
                                 room, shuffled)
             ? 8
             : 4;
}
#endif

#if defined(QZBMP_HAVE_GROUPED_FILLS)
// Sixteen fills whose pixels come to at most room (254 or less), written
// 64 pixels a step: their ends by a prefix sum of the counts, the fill of
// each of 64 output bytes by a binary search of the ends, its pixel by one
// byte shuffle, so no store waits for the fill before it. Returns the
// pixels written, or 0 and nothing written when a count is 0 (an escape) or
// they make more. Reads 32 bytes at in; stores whole 64-byte steps from out.
// The searches shuffle within 16-byte lanes, each holding the same 16 ends
// or pixels. The intrinsics that leave lanes undefined are the masked ones
// with every lane set: GCC 12 warns of those inputs as of uninitialised
// values.
template <class Codec>
__attribute__((target(QZBMP_GROUP_TARGET))) inline uint32_t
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
  __m512i at = _mm512_load_si512(kIota64);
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
#endif

// n >= 1 pixels from src in 32-pixel steps, src moving on by srcStep bytes a
// step (0 for a fill's repeated row): up to 31 bytes written after the run,
// and up to kSourceBytes32 - 1 bytes read after its source.
template <class Codec>
inline void runWide(uint8_t* out,
                    const uint8_t* src,
                    uint32_t n,
                    uint32_t srcStep) {
  uint32_t i = 0;
  do {
    Codec::expand32(out + i, src);
    src += srcStep;
    i += 32;
  } while (i < n);
}

// A fill of n >= 1 pixels of v for the scratch row: as runWide, or exact
// with 32-byte stores when long.
template <class Codec>
inline void fillWide(uint8_t* out, uint8_t v, uint32_t n) {
  if (longFillAvx2(n)) {
    Codec::fillExact(out, v, n);
    return;
  }
  const uint8_t* const pixels = Codec::fillPixels(v);
  uint32_t i = 0;
  do {
    std::memcpy(out + i, pixels, 32);
    i += 32;
  } while (i < n);
}

// The same with nothing written or read beyond the run.
template <class Codec>
inline void runExact(uint8_t* out,
                     const uint8_t* src,
                     uint32_t n,
                     uint32_t srcStep) {
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32, src += srcStep)
    Codec::expand32(out + i, src);
  if (i < n)
    Codec::expandExact(out + i, src, n - i);
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNWRITERS_H_
