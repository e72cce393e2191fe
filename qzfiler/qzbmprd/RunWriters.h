// What differs between RLE8 and RLE4 for the run-length engine, and the run
// writers it shares: wide ones for the scratch row, which write and read in
// 32-pixel steps past a run's end, and exact ones for the caller's row.
#ifndef QZFILER_QZBMPRD_RUNWRITERS_H_
#define QZFILER_QZBMPRD_RUNWRITERS_H_

#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/IndexExpand.h"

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

// 32 to 255 pixels alternating first and second (or all first when equal)
// at out, nothing written past them: 32-byte steps from a pattern, the last
// one ending at the fill's end, one byte into the pattern at an odd offset.
inline void fillSteps(uint8_t* out,
                      uint32_t count,
                      uint8_t first,
                      uint8_t second) {
  uint8_t pairs[40];
  const uint64_t pattern = pairPattern(first, second);
  for (uint32_t i = 0; i < 40; i += 8)
    std::memcpy(pairs + i, &pattern, 8);
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32)
    std::memcpy(out + i, pairs, 32);
  if (i < count)
    std::memcpy(out + count - 32, pairs + ((count - 32) & 1), 32);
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
  // Fewer than 32 pixels, or 32-byte steps, the last one ending at the
  // run's end.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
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
  // The two pixels a long fill of v alternates.
  static uint8_t firstOf(uint8_t v) { return v; }
  static uint8_t secondOf(uint8_t v) { return v; }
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
  // Fewer than 32 pixels, or as fillSteps.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
    if (n < 32) {
      copyShort(out, kNibblePairs.row[v], n);
      return;
    }
    fillSteps(out, n, firstOf(v), secondOf(v));
  }
  static uint8_t firstOf(uint8_t v) { return static_cast<uint8_t>(v >> 4); }
  static uint8_t secondOf(uint8_t v) { return static_cast<uint8_t>(v & 0x0F); }
};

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

// A fill of n >= 1 pixels of v for the scratch row, as runWide.
template <class Codec>
inline void fillWide(uint8_t* out, uint8_t v, uint32_t n) {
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
